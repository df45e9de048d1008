// How close a frame's stages come to what memory allows. A stage's floor
// is the bytes it must read and write, counted from the job-data layouts
// (stage_floors.cpp lists the count of every stage), over the read and copy
// bandwidth of this machine measured in the same process with the same
// number of workers. Time over floor is the figure to judge a stage by on a
// shared, noisy machine: both halves are measured minutes apart at most.
//
//   const skarp::host::Bandwidth bandwidth = skarp::host::MeasureBandwidth(2);
//   skarp::host::StageBytes bytes = skarp::host::CullingStageBytes(sizes, request);
//   double ratio = cullingMs / skarp::host::FloorMilliseconds(bytes, bandwidth);
#pragma once
#include <cstdint>

namespace skarp::host {

struct Bandwidth {
  int threads = 1;
  double readBytesPerSecond = 0;  // streaming reads, summed over the threads
  double copyBytesPerSecond = 0;  // bytes copied (each read once, written once)
};

// The median of `passes` passes over buffers far larger than the caches,
// split between `threads` threads.
Bandwidth MeasureBandwidth(int threads, int passes = 7);

struct StageBytes {
  double read = 0, written = 0;
  StageBytes& operator+=(const StageBytes& other) {
    read += other.read, written += other.written;
    return *this;
  }
};

// Every written byte streams at the copy rate (a copy reads what it
// writes), the bytes read beyond those at the read rate.
double FloorMilliseconds(const StageBytes& bytes, const Bandwidth& bandwidth);

// Sizes of the tables a frame's draw stages work through.
struct DrawTableSizes {
  int64_t rows = 0;         // instance rows, each culled once per request
  int64_t handles = 0;      // handle capacity: the length of the per-handle arrays
  int64_t sharedRows = 0;   // shared rows the instance rows reference
  int64_t lodGroups = 0;    // LOD group culling records
  int64_t meshLodRows = 0;  // rows of instances with mesh LODs
  int64_t drawInstances = 0, drawBatches = 0, drawRanges = 0;
};

// What one culling request produced.
struct DrawRequestSizes {
  bool trackMeshLods = false;  // the request reads and writes the mesh-LOD states
  int64_t drawn = 0;           // visible-list entries, direct and indirect
  int64_t indirectDrawn = 0;   // of those, in the indirect list
  int64_t binSlots = 0;
  int64_t directCommands = 0, indirectCommands = 0;
};

// The stages of one culling request.
StageBytes CullingStageBytes(const DrawTableSizes& tables, const DrawRequestSizes& request);
StageBytes BinsStageBytes(const DrawTableSizes& tables, const DrawRequestSizes& request);
StageBytes LayoutStageBytes(const DrawTableSizes& tables, const DrawRequestSizes& request);
StageBytes EmissionStageBytes(const DrawTableSizes& tables, const DrawRequestSizes& request);
// Batch instance handles, once per batching change.
StageBytes FillStageBytes(const DrawTableSizes& tables);

// Renderers leaving draw batching and coming back: their instances from the
// renderer-group map, the scan of every draw instance for them, the removal,
// the new draw instances of the returning ones and the new draw offsets.
struct RemovalSizes {
  int64_t renderers = 0;  // leaving (and returning)
  int64_t removedDrawInstances = 0, addedDrawInstances = 0;
};
StageBytes RemovalStageBytes(const DrawTableSizes& tables, const RemovalSizes& removal);

// Moved bits rolled over for every row, new transforms of `uploaded`
// instances packed.
StageBytes TransformStageBytes(const DrawTableSizes& tables, int64_t uploaded);
StageBytes LodGroupTransformStageBytes(int64_t groups);
StageBytes MeshLodTransitionStageBytes(const DrawTableSizes& tables);

// Light tiling: the records in, the buffers the tiling writes.
StageBytes LightTilingStageBytes(int64_t lights, int64_t probes, int64_t bufferBytes);
// Decals: the records in, the draw records out.
StageBytes DecalStageBytes(int64_t decals, int64_t rebuilt, int64_t drawn);

}  // namespace skarp::host
