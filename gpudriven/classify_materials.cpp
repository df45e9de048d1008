// Which materials the instanced path can draw, and which renderer groups
// use one it cannot. The host decides per material; the kernels only pass
// it the registered ones and collect the answers. Direct calls, one thread.
#include "../collections/list.h"
#include "draw_batching.h"

SKARP_BEGIN_VARIANT
namespace {

// A list that grows here has its new elements zeroed.
template <class T>
void ResizeZeroFilled(UnsafeList<T>& list, int32_t length) {
  const int32_t old = list.length;
  Resize(list, length);
  if (length > old) __builtin_memset(list.data + old, 0, sizeof(T) * static_cast<uint32_t>(length - old));
}

template <class T>
MaterialSpan SpanOf(T* data, int32_t length) {
  return MaterialSpan{data, length, 0};
}

}  // namespace

// Only registered materials reach the host, in input order with
// duplicates; the three lists are left as they were when none is.
SKARP_ENTRY(ClassifyMaterials, void,
            (const NativeArray<const EntityId>* materialIDs, const UnsafeParallelHashMap* batchMaterialHash,
             NativeList<EntityId>* supportedMaterialIDs, NativeList<EntityId>* unsupportedMaterialIDs,
             NativeList<GPUDrivenPackedMaterialData>* supportedPackedMaterialDatas)) {
  UnsafeList<EntityId> registered = {nullptr, 0, 0, {kAllocatorTemp, 0}, 0};
  ResizeExact(registered, 16);
  const UnsafeParallelHashMapData* const map = batchMaterialHash->data;
  if (materialIDs->length > 0 && map->allocatedCount > 0) {
    for (int32_t i = 0; i < materialIDs->length; ++i) {
      if (EntityValueMap::Find(map, materialIDs->data[i]) >= 0) Add(registered, materialIDs->data[i]);
    }
  }
  const int32_t t = registered.length;
  if (t > 0) {
    UnsafeList<EntityId>& unsupported = *unsupportedMaterialIDs->list;
    UnsafeList<EntityId>& supported = *supportedMaterialIDs->list;
    UnsafeList<GPUDrivenPackedMaterialData>& packed = *supportedPackedMaterialDatas->list;
    Resize(unsupported, t);
    Resize(supported, t);
    Resize(packed, t);
    MaterialSpan materials = SpanOf(registered.data, t);
    MaterialSpan unsupportedSpan = SpanOf(unsupported.data, t);
    MaterialSpan supportedSpan = SpanOf(supported.data, t);
    MaterialSpan packedSpan = SpanOf(packed.data, t);
    const int32_t u = Host<hostfn::ClassifyMaterials>(skarp_slot_ClassifyMaterials)(&materials, &unsupportedSpan,
                                                                                   &supportedSpan, &packedSpan);
    ResizeZeroFilled(unsupported, u);
    ResizeZeroFilled(supported, t - u);
    ResizeZeroFilled(packed, supported.length);
  }
  DisposeListElements(registered, kListElementsReleaseAlignmentLog2);
}

// Each renderer group is listed at most once, in input order. A linear
// scan per material: the host keeps the unsupported list short.
SKARP_ENTRY(FindUnsupportedRenderers, void,
            (const NativeArray<const EntityId>* unsupportedMaterials,
             const NativeArray<const SmallEntityIdArray>* materialIDArrays,
             const NativeArray<const EntityId>* rendererGroups, NativeList<EntityId>* unsupportedRenderers)) {
  for (int32_t i = 0; i < materialIDArrays->length; ++i) {
    const SmallEntityIdArray& array = materialIDArrays->data[i];
    if (array.length <= 0 || unsupportedMaterials->length == 0) continue;
    const EntityId* const values = array.isEmbedded ? array.inlineValues : array.list.data;
    bool unsupported = false;
    for (int32_t k = 0; k < array.length && !unsupported; ++k) {
      for (int32_t j = 0; j < unsupportedMaterials->length && !unsupported; ++j) {
        unsupported = values[k] == unsupportedMaterials->data[j];
      }
    }
    if (unsupported) Add(*unsupportedRenderers->list, rendererGroups->data[i]);
  }
}

SKARP_END_VARIANT
