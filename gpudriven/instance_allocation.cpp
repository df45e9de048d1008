// Issuing and releasing instance and shared handles and rows, keeping the
// per-camera rows, the shared rows' reference counts and the map from
// renderer group to its instances in step. Direct calls, one thread, while
// no kernel touches these structures.
#include "../collections/hash_map.h"
#include "instance_data.h"

SKARP_BEGIN_VARIANT
namespace {

using GroupInstances = ParallelHashMap<EntityId, InstanceHandle>;

struct Tables {
  InstanceAllocators& allocators;
  CPUInstanceData& instances;
  CPUPerCameraInstanceData& perCamera;
  CPUSharedInstanceData& shared;

  int32_t RowOf(InstanceHandle h) const { return instances.instanceIndices.list->data[h]; }
  int32_t SharedRowOf(SharedInstanceHandle s) const { return shared.instanceIndices.list->data[s]; }

  void ReleaseInstance(InstanceHandle h) {
    const int32_t d = RowOf(h);
    Remove(instances, h);
    RemoveRow(perCamera, d);
    ReleaseHandle(AllocatorOf(allocators, h), h);
  }

  void ReleaseSharedRow(SharedInstanceHandle s) {
    Remove(shared, s);
    ReleaseHandle(allocators.sharedAllocator, s);
  }

  // The last reference removes the shared row.
  void DropReference(SharedInstanceHandle s) {
    int32_t& refCount = shared.refCounts.data[SharedRowOf(s)];
    if (refCount > 1) {
      --refCount;
    } else {
      ReleaseSharedRow(s);
    }
  }

  // A live handle names a row below the count whose handle is itself.
  bool IsLive(InstanceHandle h) const {
    const UnsafeList<int32_t>& indices = *instances.instanceIndices.list;
    if (static_cast<uint32_t>(h) >= static_cast<uint32_t>(indices.length)) return false;
    const int32_t d = indices.data[h];
    return d >= 0 && d < instances.instanceCount.data[0] && instances.instances.data[d] == h;
  }
};

// The group's shared handle: its existing one, after releasing the entries
// beyond `count` in the map's order, or a fresh row.
//
// The survivors are the map's first `count` entries, and the map's order is
// nothing the caller can know (growing the map reorders its chains, even
// within one call). So the survivors are written into the group's slots:
// listed handles that were released would otherwise stay in the output as
// dead handles, and Invalid slots would get fresh instances on top of the
// survivors, past the reference count.
SharedInstanceHandle PrepareGroup(Tables& tables, UnsafeParallelHashMapData* groups, EntityId id, int32_t count,
                                  InstanceHandle* slots) {
  InstanceHandle first;
  int32_t iterator;
  if (!GroupInstances::TryGetFirstValue(groups, id, &first, &iterator)) {
    const SharedInstanceHandle s = AllocateHandle(tables.allocators.sharedAllocator);
    AddNoGrow(tables.shared, s);
    SetDefault(tables.shared, s);
    return s;
  }
  const SharedInstanceHandle s = tables.instances.sharedInstances.data[tables.RowOf(first)];
  if (tables.shared.refCounts.data[tables.SharedRowOf(s)] - count > 0) {
    int32_t kept = 0;
    GroupInstances::RemoveWhere(groups, id, [&](InstanceHandle h) {
      if (kept < count) {
        slots[kept++] = h;
        return GroupInstances::EntryDecision{false, false};
      }
      tables.ReleaseInstance(h);
      return GroupInstances::EntryDecision{true, false};
    });
  }
  return s;
}

}  // namespace

SKARP_ENTRY(ReallocateInstances, void,
            (int32_t implicitInstanceIndices, const NativeArray<const EntityId>* rendererGroupIDs,
             const NativeArray<const uint32_t>* packedRendererData, const NativeArray<const int32_t>* instanceOffsets,
             const NativeArray<const int32_t>* instanceCounts, InstanceAllocators* instanceAllocators,
             CPUInstanceData* instanceData, CPUPerCameraInstanceData* perCameraInstanceData,
             CPUSharedInstanceData* sharedInstanceData, NativeArray<InstanceHandle>* instances,
             UnsafeParallelHashMap* rendererGroupInstanceMultiHash)) {
  Tables tables{*instanceAllocators, *instanceData, *perCameraInstanceData, *sharedInstanceData};
  const bool implicit = implicitInstanceIndices & 1;
  for (int32_t i = 0; i < rendererGroupIDs->length; ++i) {
    const int32_t offset = implicit ? i : instanceOffsets->data[i];
    const int32_t count = implicit ? 1 : instanceCounts->data[i];
    const EntityId id = rendererGroupIDs->data[i];
    const uint32_t packed = packedRendererData->data[i];

    const SharedInstanceHandle s =
        PrepareGroup(tables, rendererGroupInstanceMultiHash->data, id, count, instances->data + offset);
    if (count <= 0) {
      tables.ReleaseSharedRow(s);
      continue;
    }
    sharedInstanceData->refCounts.data[tables.SharedRowOf(s)] = count;

    InstanceAllocator& allocator = (packed & kPackedRendererAlternateKind) ? instanceAllocators->alternateAllocator
                                                                           : instanceAllocators->standardAllocator;
    for (int32_t j = 0; j < count; ++j) {
      InstanceHandle& slot = instances->data[offset + j];
      if (slot != kInvalidInstanceHandle) continue;
      const InstanceHandle h = AllocateHandle(allocator);
      const int32_t d = AddNoGrow(*instanceData, h);
      AddRow(*perCameraInstanceData);
      instanceData->sharedInstances.data[d] = s;
      GroupInstances::MultiAdd(rendererGroupInstanceMultiHash, id, h);
      slot = h;
    }
  }
}

SKARP_ENTRY(FreeInstances, void,
            (const NativeArray<const InstanceHandle>* instances, InstanceAllocators* instanceAllocators,
             CPUInstanceData* instanceData, CPUPerCameraInstanceData* perCameraInstanceData,
             CPUSharedInstanceData* sharedInstanceData, UnsafeParallelHashMap* rendererGroupInstanceMultiHash)) {
  Tables tables{*instanceAllocators, *instanceData, *perCameraInstanceData, *sharedInstanceData};
  for (int32_t k = 0; k < instances->length; ++k) {
    const InstanceHandle h = instances->data[k];
    if (!tables.IsLive(h)) continue;
    const SharedInstanceHandle s = instanceData->sharedInstances.data[tables.RowOf(h)];
    const EntityId id = sharedInstanceData->rendererGroupIDs.data[tables.SharedRowOf(s)];
    tables.DropReference(s);
    tables.ReleaseInstance(h);
    GroupInstances::RemoveWhere(rendererGroupInstanceMultiHash->data, id, [&](InstanceHandle value) {
      return GroupInstances::EntryDecision{value == h, value == h};
    });
  }
}

SKARP_ENTRY(FreeRendererGroupInstances, void,
            (const NativeArray<const EntityId>* rendererGroupsID, InstanceAllocators* instanceAllocators,
             CPUInstanceData* instanceData, CPUPerCameraInstanceData* perCameraInstanceData,
             CPUSharedInstanceData* sharedInstanceData, UnsafeParallelHashMap* rendererGroupInstanceMultiHash)) {
  Tables tables{*instanceAllocators, *instanceData, *perCameraInstanceData, *sharedInstanceData};
  UnsafeParallelHashMapData* const groups = rendererGroupInstanceMultiHash->data;
  for (int32_t k = 0; k < rendererGroupsID->length; ++k) {
    const EntityId id = rendererGroupsID->data[k];
    InstanceHandle h;
    int32_t iterator;
    for (bool found = GroupInstances::TryGetFirstValue(groups, id, &h, &iterator); found;
         found = GroupInstances::TryGetNextValue(groups, id, &h, &iterator)) {
      tables.DropReference(instanceData->sharedInstances.data[tables.RowOf(h)]);
      tables.ReleaseInstance(h);
    }
    GroupInstances::Remove(groups, id, true);
  }
}

SKARP_END_VARIANT
