#include "stage_floors.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "integration/worker_pool.h"
#include "skarp/batching.h"
#include "skarp/decals.h"
#include "skarp/draw_output.h"
#include "skarp/instances.h"
#include "skarp/lighting.h"

namespace skarp::host {

namespace {

// Four times the largest last-level cache this code is likely to meet, so
// that every pass streams from memory.
constexpr size_t kReadBytes = size_t{128} << 20;
constexpr size_t kCopyBytes = size_t{64} << 20;  // copied from one buffer into another

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds for one pass of `work(worker, first, end)` over [0, count) in
// equal shares of the workers.
template <class Work>
double TimedPass(WorkerPool& pool, int threads, size_t count, const Work& work) {
  const auto start = std::chrono::steady_clock::now();
  pool.Run(threads, [&](int worker) { work(worker, count * worker / threads, count * (worker + 1) / threads); });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint64_t SumWords(const uint64_t* words, size_t count) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (size_t i = 0; i + 4 <= count; i += 4) a += words[i], b += words[i + 1], c += words[i + 2], d += words[i + 3];
  return a + b + c + d;
}

}  // namespace

Bandwidth MeasureBandwidth(int threads, int passes) {
  threads = std::max(threads, 1);
  passes = std::max(passes, 1);
  WorkerPool pool(threads);
  const size_t readWords = kReadBytes / 8, copyWords = kCopyBytes / 8;
  std::unique_ptr<uint64_t[]> source(new uint64_t[readWords]), target(new uint64_t[copyWords]);
  // Touch every page first (and on the threads that will read them).
  pool.Run(threads, [&](int worker) {
    for (size_t i = readWords * worker / threads; i < readWords * (worker + 1) / threads; ++i) source[i] = i;
    for (size_t i = copyWords * worker / threads; i < copyWords * (worker + 1) / threads; ++i) target[i] = 0;
  });
  std::vector<uint64_t> sums(static_cast<size_t>(threads));
  std::vector<double> readSeconds, copySeconds;
  for (int pass = 0; pass < passes; ++pass) {
    readSeconds.push_back(TimedPass(pool, threads, readWords, [&](int worker, size_t first, size_t end) {
      sums[static_cast<size_t>(worker)] += SumWords(source.get() + first, end - first);
    }));
    copySeconds.push_back(TimedPass(pool, threads, copyWords, [&](int, size_t first, size_t end) {
      std::memcpy(target.get() + first, source.get() + first, (end - first) * 8);
    }));
  }
  volatile uint64_t sink = 0;
  for (uint64_t sum : sums) sink = sink + sum;
  return {threads, kReadBytes / Median(readSeconds), kCopyBytes / Median(copySeconds)};
}

double FloorMilliseconds(const StageBytes& bytes, const Bandwidth& bandwidth) {
  if (bandwidth.readBytesPerSecond <= 0 || bandwidth.copyBytesPerSecond <= 0) return 0;
  const double readOnly = std::max(bytes.read - bytes.written, 0.0);
  return 1000 * (readOnly / bandwidth.readBytesPerSecond + bytes.written / bandwidth.copyBytesPerSecond);
}

// The counts. A field read from a record of 64 bytes or more counts the
// whole record: every cache line of the list is fetched. Bytes read at
// random (one per handle, say) count as the bytes themselves, which is the
// most a floor may assume.

// CullingJob, per request.
//   per row:        instances 4, sharedInstances 4, instanceIndices[handle] 4,
//                   worldAABBs 24, prevFrameMovedBits 1/8
//   per shared row: sharedInstanceIndices 4, sharedFlags 2, lodGroupAndMasks 4,
//                   meshLodInfos 12, layers 4
//   per LOD group:  LODGroupCullingData 96
//   per mesh-LOD row: meshLodSettings 8; with tracking storedMeshLods 1 and
//                   meshLodTransitions 1, read and written
//   written per handle: visibility, mesh LOD and cross-fade bytes, 3
StageBytes CullingStageBytes(const DrawTableSizes& t, const DrawRequestSizes& request) {
  const double perRow = 4 + 4 + 4 + sizeof(AABB) + 1.0 / 8;
  const double perShared = 4 + 2 + 4 + 12 + 4;
  const double perMeshLodRow = 8 + (request.trackMeshLods ? 2 : 0);
  return {t.rows * perRow + t.sharedRows * perShared + t.lodGroups * double(sizeof(LODGroupCullingData)) +
              t.meshLodRows * perMeshLodRow,
          3.0 * t.handles + (request.trackMeshLods ? 2.0 * t.meshLodRows : 0)};
}

// FillBatchInstanceHandlesJob, once per batching change.
//   per draw instance: the 64-byte record (key and handle); written: its handle 4
//   per batch:         DrawBatch 84, its batch-map entry (key 60, value 4);
//                      its fill counter, a 64-byte line zeroed and counted up
StageBytes FillStageBytes(const DrawTableSizes& t) {
  const double perBatchRead = sizeof(DrawBatch) + sizeof(DrawKey) + 4 + 64;
  return {t.drawInstances * double(sizeof(DrawInstance)) + t.drawBatches * perBatchRead,
          t.drawInstances * 4.0 + t.drawBatches * 64.0};
}

// AllocateDrawBinsJob, per request.
//   per draw instance: its handle 4 and its visibility byte 1
//   per drawn entry:   mesh LOD byte 1, instanceIndices 4, flipped bit 1/8
//   per batch:         DrawBatch 84; written: bin offset and count 8
//   per bin slot:      written: key 2 and instance count 4
StageBytes BinsStageBytes(const DrawTableSizes& t, const DrawRequestSizes& r) {
  return {t.drawInstances * 5.0 + r.drawn * (5 + 1.0 / 8) + t.drawBatches * double(sizeof(DrawBatch)),
          t.drawBatches * 8.0 + r.binSlots * 6.0};
}

// LayoutDrawOutputJob, per request.
//   per range: DrawRange 36; written: an output range record 40
//   per batch: drawBatchIndices 4, bin offset and count 8; written: its draw offset 4
//   per bin slot: instance count 4; written: its visible offset 4
StageBytes LayoutStageBytes(const DrawTableSizes& t, const DrawRequestSizes& r) {
  return {t.drawRanges * double(sizeof(DrawRange)) + t.drawBatches * 12.0 + r.binSlots * 4.0,
          t.drawRanges * double(sizeof(DrawOutputRange)) + t.drawBatches * 4.0 + r.binSlots * 4.0};
}

// EmitDrawCommandsJob, per request.
//   per batch:         DrawBatch 84, bin count 4
//   per draw instance: its handle 4 and its visibility byte 1
//   per drawn entry:   mesh LOD and cross-fade bytes 2, instanceIndices 4,
//                      flipped bit 1/8; written: the direct entry 4 or the
//                      indirect entry 8
//   per bin slot:      key 2, visible offset 4, instance count 4 (and the
//                      batch's bin offset and draw offset); written: the
//                      command, direct 36 or indirect 52 with its 20-byte
//                      arguments
StageBytes EmissionStageBytes(const DrawTableSizes& t, const DrawRequestSizes& r) {
  const double read = t.drawBatches * (sizeof(DrawBatch) + 4.0) + t.drawInstances * 5.0 +
                      r.drawn * (6 + 1.0 / 8) + r.binSlots * 18.0;
  const double written = (r.drawn - r.indirectDrawn) * 4.0 + r.indirectDrawn * 8.0 +
                         r.directCommands * double(sizeof(DirectDrawCommand)) +
                         r.indirectCommands * double(sizeof(IndirectDrawCommand) + sizeof(IndirectDrawArgs));
  return {read, written};
}

// Renderer removal and return.
//   per draw instance: the 64-byte record, scanned for the leaving handles
//   per removed draw instance: its record 64 and its batch 84 read, the last
//                      record moved into its place 64
//   per added draw instance: written: its record 64
//   per batch:         DrawBatch 84 and its range's map entry 32 read to lay
//                      out the offsets; written: its offset 4 and its place
//                      in drawBatchIndices 4
//   per renderer:      its map entries and renderer data, a cache line
StageBytes RemovalStageBytes(const DrawTableSizes& t, const RemovalSizes& m) {
  const double record = sizeof(DrawInstance);
  return {t.drawInstances * record + m.removedDrawInstances * (record + sizeof(DrawBatch)) +
              t.drawBatches * (sizeof(DrawBatch) + 32.0) + m.renderers * 64.0,
          m.removedDrawInstances * record + m.addedDrawInstances * record + t.drawBatches * 8.0};
}

// Moved bits and transform upload.
//   per row: movedBits and prevFrameMovedBits 2/8, read and written
//   per uploaded instance: handle 4, local-to-world 64, instanceIndices 4,
//   sharedInstances 4, the shared row's index 4, local AABB 24 and flags 2,
//   the moved and flipped words 16 (read and written); written: worldAABBs 24,
//   upload handle 4, packed matrix 48, sphere 16
StageBytes TransformStageBytes(const DrawTableSizes& t, int64_t uploaded) {
  return {t.rows * 2.0 / 8 + uploaded * (4 + sizeof(float4x4) + 4 + 4 + 4 + sizeof(AABB) + 2 + 16.0),
          t.rows * 2.0 / 8 + uploaded * (16 + sizeof(AABB) + 4 + 48 + 16.0)};
}

// Per group: id 4, reference point 12, size 4, its map entry 12 and its
// LODGroupData read; its LODGroupCullingData read and written.
StageBytes LodGroupTransformStageBytes(int64_t groups) {
  return {groups * (4 + 12 + 4 + 12 + double(sizeof(LODGroupData)) + sizeof(LODGroupCullingData)),
          groups * double(sizeof(LODGroupCullingData))};
}

// One transition byte per row, read and written.
StageBytes MeshLodTransitionStageBytes(const DrawTableSizes& t) { return {double(t.rows), double(t.rows)}; }

StageBytes LightTilingStageBytes(int64_t lights, int64_t probes, int64_t bufferBytes) {
  return {lights * double(sizeof(LightRecord)) + probes * double(sizeof(ProbeRecord)), double(bufferBytes)};
}

// UpdateTransformsJob per decal: the cached position, rotation and scale
// 40, dirty flag 1, scale mode 4, its transform 40; per rebuilt decal the
// size offset 64 read, both matrices 128, sphere 16 and cache 40 written.
// PrepareDecalDrawsJob per decal: candidate index 4, sphere 16, draw
// distance 8, layer 4, fade 4; per drawn decal both matrices 112, column
// and row parameters 24, value 4 read, matrix 64, packed record 64 and value
// 4 written.
StageBytes DecalStageBytes(int64_t decals, int64_t rebuilt, int64_t drawn) {
  return {decals * (40 + 1 + 4 + 40 + 4 + 16 + 8 + 4 + 4.0) + rebuilt * 64.0 + drawn * (112 + 24 + 4.0),
          rebuilt * (128 + 16 + 40.0) + drawn * (64.0 + sizeof(PackedDecalRecord) + 4)};
}

}  // namespace skarp::host
