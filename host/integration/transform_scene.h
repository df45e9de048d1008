// An engine's transforms behind the host's transform access functions, and
// the transform job kind run over them. Each transform has a local
// position, rotation and scale under a parent matrix; the engine moves them
// between frames. A scene is one transform access array: its handle names
// it, and its sorted table lists the transforms in the order the host hands
// them to a transform job (any permutation of the user indices; an engine
// sorts by hierarchy). An engine with its own transform hierarchy answers
// the same functions from it.
//
//   TransformScene scene;
//   scene.Add({.localPosition = {1, 2, 3}});
//   RunTransformJob(entries::UpdateTransformsJob, jobData, scene, {.threads = 8});
//   scene[0].localRotation = ...;   // next frame
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "host_functions.h"
#include "skarp/entry.h"
#include "skarp/types.h"
#include "typed_entries.h"
#include "vector_operations.h"

namespace skarp::host {

struct SceneTransform {
  float3 localPosition = {0, 0, 0};
  quaternion localRotation = {0, 0, 0, 1};
  float3 localScale = {1, 1, 1};
  float4x4 parent = kIdentityMatrix;  // parent's local-to-world, column-major
};

class TransformScene;

// What the sorted transform access table holds: 16 bytes per transform.
struct TransformAccessRecord {
  const TransformScene* scene;
  int32_t userIndex;
  int32_t padding;
};
static_assert(sizeof(TransformAccessRecord) == 16);

class TransformScene {
 public:
  TransformScene() = default;
  TransformScene(const TransformScene&) = delete;  // the handle is the scene's address
  TransformScene& operator=(const TransformScene&) = delete;

  // Appends a transform at the end of the sorted order; returns its user index.
  int32_t Add(const SceneTransform& transform = {});
  // Removes a transform; the last one takes its user index, and the sorted
  // order keeps the others' places.
  void RemoveAtSwapBack(int32_t userIndex);
  int32_t Count() const { return static_cast<int32_t>(transforms_.size()); }
  SceneTransform& operator[](int32_t userIndex) { return transforms_[userIndex]; }
  const SceneTransform& operator[](int32_t userIndex) const { return transforms_[userIndex]; }

  // The answers of the transform access functions.
  float4x4 LocalToWorld(int32_t userIndex) const;  // parent × translation × rotation × scale
  float3 Position(int32_t userIndex) const;        // world position: column 3 of LocalToWorld
  // World rotation: the parent's rotation (its columns normalised) applied
  // after the local one. With a skewed or mirrored parent this is only an
  // approximation, as in an engine.
  quaternion Rotation(int32_t userIndex) const;
  float3 LocalScale(int32_t userIndex) const { return transforms_[userIndex].localScale; }

  // Sorted order: position s holds user index SortedToUser()[s].
  void SetSortedOrder(std::vector<int32_t> sortedToUser);
  void ShuffleSortedOrder(uint32_t seed);
  const std::vector<int32_t>& SortedOrder() const { return sortedToUser_; }

  // The transform access array as a transform job receives it.
  int64_t Handle() const { return reinterpret_cast<int64_t>(this); }
  TransformAccessArrayRecord Record(bool workStealing) const { return {Handle(), workStealing ? 1 : 0, 0}; }
  int32_t* SortedToUserIndex() { return sortedToUser_.data(); }
  TransformAccessRecord* SortedTransformAccess() { return sortedAccess_.data(); }

 private:
  std::vector<SceneTransform> transforms_;
  std::vector<int32_t> sortedToUser_;
  std::vector<TransformAccessRecord> sortedAccess_;
};

// Points the transform access services at scenes: the array handle
// and every access record name their scene, so any number of scenes can be
// used. Not while a job runs.
void InstallTransformScenes(EngineServices& services);

struct TransformJobOptions {
  int threads = 2;
  // The record's flag: true (1) pulls work ranges of sorted positions;
  // false gives each job index exactly one range of its own.
  bool workStealing = true;
  int32_t batch = 1;        // sorted positions per stolen range
  int32_t emptyRanges = 0;  // empty ranges handed out first
  // Without work stealing: one (begin, end) per job index, `threads` of them
  // if empty (the positions split evenly), else as many as given.
  std::vector<std::pair<int32_t, int32_t>> perJobRanges = {};
  Variant variant = Variant::Dispatch;  // the build a typed job runs
};

// Runs a transform job over every transform of the scene, with the scenes
// installed in the host functions' services. Returns false when the kernel
// aborted.
bool RunTransformJob(JobFn job, void* jobData, TransformScene& scene,
                     const TransformJobOptions& options = {});
template <class Data>
bool RunTransformJob(TransformJob<Data> job, Data& jobData, TransformScene& scene,
                     const TransformJobOptions& options = {}) {
  return RunTransformJob(job.Function(options.variant), &jobData, scene, options);
}

}  // namespace skarp::host
