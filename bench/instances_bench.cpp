// Instance allocation and release: ReallocateInstances for renderer groups
// of four instances, then FreeInstances of every handle, at 10k, 100k and
// 1M instances. The cost per instance should not grow with the table. The
// reference does the same bookkeeping with std containers (a multimap from
// group to handle, a handle-to-row vector and swap-with-last rows).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unordered_map>
#include <vector>

#include "integration/array_view.h"
#include "integration/instance_tables.h"
#include "testing/test_host.h"

namespace {

using skarp::EntityId;
using skarp::InstanceHandle;
using skarp::NativeArray;
using skarp::host::ArrayView;

constexpr int32_t kGroupSize = 4;

struct Groups {
  std::vector<EntityId> ids;
  std::vector<uint32_t> packed;
  std::vector<int32_t> offsets, counts;
  explicit Groups(int32_t instances) {
    for (int32_t g = 0; g < instances / kGroupSize; ++g) {
      ids.push_back(100 + g);
      packed.push_back(g % 5 == 0 ? skarp::kPackedRendererAlternateKind : 0u);
      offsets.push_back(g * kGroupSize);
      counts.push_back(kGroupSize);
    }
  }
};

// An engine's allocator keeps the memory it got from the system; glibc's
// would hand large blocks back after every iteration, and the page faults of
// getting them again would be measured as the kernels' cost.
void KeepFreedMemory() {
  static const bool once = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
  }();
  (void)once;
}

void ReallocateThenFreeInstances(benchmark::State& state) {
  KeepFreedMemory();
  auto& host = skarp::host::TestHost::Instance();
  const auto reallocate = skarp::host::entries::ReallocateInstances.Function();
  const auto freeInstances = skarp::host::entries::FreeInstances.Function();
  const int32_t instances = static_cast<int32_t>(state.range(0));
  const Groups groups(instances);
  const NativeArray<const EntityId> ids = ArrayView(groups.ids);
  const NativeArray<const int32_t> offsets = ArrayView(groups.offsets), counts = ArrayView(groups.counts);
  const NativeArray<const uint32_t> packed = ArrayView(groups.packed);
  std::vector<InstanceHandle> handles(instances);
  for (auto _ : state) {
    state.PauseTiming();
    // The host sizes the rows and the map for what it is about to add.
    auto tables = skarp::host::CreateInstanceTables({.instances = instances,
                                                     .sharedInstances = instances / kGroupSize,
                                                     .cameraKeys = {1},
                                                     .rendererGroupMapCapacity = instances});
    std::fill(handles.begin(), handles.end(), skarp::kInvalidInstanceHandle);
    NativeArray<InstanceHandle> handleView{handles.data(), instances, {}};
    state.ResumeTiming();

    reallocate(0, &ids, &packed, &offsets, &counts, &tables.allocators, &tables.instanceData, &tables.perCamera,
               &tables.sharedData, &handleView, &tables.rendererGroupInstances);
    state.PauseTiming();
    // The renderer data update writes each group's id into its shared row.
    for (size_t g = 0; g < groups.ids.size(); ++g) {
      const int32_t row = tables.instanceData.instanceIndices.list->data[handles[g * kGroupSize]];
      const int32_t shared = tables.instanceData.sharedInstances.data[row];
      tables.sharedData.rendererGroupIDs.data[tables.sharedData.instanceIndices.list->data[shared]] = groups.ids[g];
    }
    const NativeArray<const InstanceHandle> handleList = ArrayView(handles);
    state.ResumeTiming();
    freeInstances(&handleList, &tables.allocators, &tables.instanceData, &tables.perCamera, &tables.sharedData,
                  &tables.rendererGroupInstances);

    state.PauseTiming();
    if (tables.instanceData.instanceCount.data[0] != 0) state.SkipWithError("instances left behind");
    skarp::host::DisposeInstanceTables(tables);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(ReallocateThenFreeInstances)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The same bookkeeping with std containers: issue handles, rows and map
// entries, then release them with swap-with-last.
void StdContainersReference(benchmark::State& state) {
  KeepFreedMemory();
  const int32_t instances = static_cast<int32_t>(state.range(0));
  const Groups groups(instances);
  for (auto _ : state) {
    std::unordered_multimap<EntityId, InstanceHandle> groupInstances;
    groupInstances.reserve(instances);
    std::vector<int32_t> handleToRow;
    std::vector<InstanceHandle> rows;
    std::vector<int32_t> sharedOfRow;
    rows.reserve(instances);
    sharedOfRow.reserve(instances);
    std::vector<InstanceHandle> handles;
    handles.reserve(instances);
    for (size_t g = 0; g < groups.ids.size(); ++g) {
      for (int32_t j = 0; j < kGroupSize; ++j) {
        const InstanceHandle h = int32_t(handles.size()) * 2;
        if (h >= int32_t(handleToRow.size())) handleToRow.resize(h + 1, -1);
        handleToRow[h] = int32_t(rows.size());
        rows.push_back(h);
        sharedOfRow.push_back(int32_t(g));
        groupInstances.emplace(groups.ids[g], h);
        handles.push_back(h);
      }
    }
    for (InstanceHandle h : handles) {
      const int32_t d = handleToRow[h];
      const EntityId id = groups.ids[sharedOfRow[d]];
      rows[d] = rows.back();
      sharedOfRow[d] = sharedOfRow.back();
      handleToRow[rows[d]] = d;
      handleToRow[h] = -1;
      rows.pop_back();
      sharedOfRow.pop_back();
      auto [first, last] = groupInstances.equal_range(id);
      for (auto it = first; it != last; ++it) {
        if (it->second == h) {
          groupInstances.erase(it);
          break;
        }
      }
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(StdContainersReference)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
