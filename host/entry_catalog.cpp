#include "entry_catalog.h"

#include <map>

#include "meshconvert.h"
#include "skarp/batching.h"
#include "skarp/containers.h"
#include "skarp/culling.h"
#include "skarp/decals.h"
#include "skarp/draw_output.h"
#include "skarp/frame_jobs.h"
#include "skarp/hash_map.h"
#include "skarp/instances.h"
#include "skarp/lighting.h"
#include "skarp/meshconvert.h"
#include "skarp/queries.h"
#include "skarp/sorting.h"
#include "skarp/streams.h"
#include "integration/library.h"

namespace skarp::host {
namespace {

#define JOB(name, Type) EntryInfo{name, #Type, sizeof(Type), ""}
#define CALL(name, signature) EntryInfo{name, "", 0, signature}

constexpr const char* kAllocatorSignature = "(void* state, Block* block) -> int32 status";
constexpr const char* kReadIndexSignature = "(const void* indices, int32 position) -> int32";
constexpr const char* kConvertElementSignature = "(void* destination, const void* source) -> void";

std::vector<EntryInfo> Build() {
  std::vector<EntryInfo> entries = {
      // frame and utility entries
      JOB("ByteHistogramJob", ByteHistogramJobData),
      CALL("ReturnOne", "() -> int32"),
      CALL("SetFloatingPointControlWord", "(uint32 mxcsr) -> void"),
      CALL("GetFloatingPointControlWord", "() -> uint32 mxcsr"),
      CALL("StackAllocatorTry", kAllocatorSignature),
      // allocators, lists and disposal
      CALL("RewindableAllocator.Try", kAllocatorSignature),
      CALL("SlabAllocator.Try", kAllocatorSignature),
      JOB("CountsToOffsetsJob", CountsToOffsetsJobData),
      JOB("DisposeListJob", DisposeListJobData),
      JOB("DisposeTextJob", DisposeTextJobData),
      JOB("DisposeBitArrayJob", DisposeBitArrayJobData),
      JOB("DisposeRingQueueJob", DisposeRingQueueJobData),
      JOB("DisposeQueueJob", DisposeQueueJobData),
      JOB("DisposeQueueDataJob", DisposeQueueDataJobData),
      JOB("DisposeHashMapJob", DisposeHashMapJobData),
      JOB("DisposeParallelHashMapDataJob[0]", DisposeParallelHashMapDataJobData),
      JOB("DisposeParallelHashMapDataJob[1]", DisposeParallelHashMapDataJobData),
      JOB("DisposeAllocationJob", DisposeAllocationJobData),
      JOB("DisposeAllocationSkipNoneJob", DisposeAllocationJobData),
      // hash maps
      CALL("FindChangedMaterialsJob",
           "(materialIds, packedMaterialData, storedPackedData, changedMaterialIds) -> void"),
      // sorting
      JOB("SegmentSortJob<int32>", SegmentSortJobData),
      JOB("SegmentSortJob<EntityId>", SegmentSortJobData),
      JOB("SegmentSortMergeJob<int32>", SegmentSortJobData),
      JOB("SegmentSortMergeJob<EntityId>", SegmentSortJobData),
      JOB("BucketOffsetsJob", BucketOffsetsJobData),
      JOB("AddSliceOffsetsJob", AddSliceOffsetsJobData),
      JOB("RadixScatterJob", RadixScatterJobData),
      // long-input hashing
      CALL("xxHash3.Hash64Long", "(const void* input, void* scratch, int64 length, const void* secret) -> uint64"),
      CALL("xxHash3.Hash128Long",
           "(const void* input, void* scratch, int64 length, const void* secret, uint4* result) -> void"),
      // streams
      JOB("AllocateStreamRangesJob[0]", AllocateStreamRangesJobData),
      JOB("AllocateStreamRangesJob[1]", AllocateStreamRangesJobData),
      JOB("AllocateStreamRangesJob[2]", AllocateStreamRangesJobData),
      JOB("AllocateStreamRangesJob[3]", AllocateStreamRangesJobData),
      JOB("AllocateStreamRangesJob[4]", AllocateStreamRangesJobData),
      JOB("DisposeStreamJob", DisposeStreamJobData),
      JOB("DeallocateStreamJob", DisposeStreamJobData),
      CALL("DeferredReleaseAllocator.Try", kAllocatorSignature),
      EntryInfo{"EmptyJob", "none", 0, ""},
      // instance tables, LOD groups, renderer data
      CALL("ReallocateInstances",
           "(int32 implicitInstanceIndices, rendererGroupIDs, packedRendererData, instanceOffsets, instanceCounts, "
           "instanceAllocators, instanceData, perCameraInstanceData, sharedInstanceData, instances, "
           "rendererGroupInstanceMultiHash) -> void"),
      CALL("FreeInstances",
           "(instances, instanceAllocators, instanceData, perCameraInstanceData, sharedInstanceData, "
           "rendererGroupInstanceMultiHash) -> void"),
      CALL("FreeRendererGroupInstances",
           "(rendererGroupsID, instanceAllocators, instanceData, perCameraInstanceData, sharedInstanceData, "
           "rendererGroupInstanceMultiHash) -> void"),
      CALL("AllocateOrGetLODGroupDataInstances",
           "(lodGroupsID, lodGroupsData, lodGroupCullingData, lodGroupDataHash, freeLODGroupDataHandles, "
           "lodGroupInstances) -> int32"),
      CALL("FreeLODGroupData", "(destroyedLODGroupsID, lodGroupsData, lodGroupDataHash, freeLODGroupDataHandles) -> int32"),
      JOB("UpdateLODGroupDataJob", UpdateLODGroupDataJobData),
      JOB("UpdateLODGroupTransformsJob", UpdateLODGroupTransformsJobData),
      JOB("WriteRendererDataJob", WriteRendererDataJobData),
      JOB("InstanceHandlesToGPUIndicesJob", InstanceHandlesToGPUIndicesJobData),
      JOB("GatherLodGroupAndMasksJob", GatherLodGroupAndMasksJobData),
      JOB("InterpolateLightProbesJob", InterpolateLightProbesJobData),
      // registration and draw batching
      CALL("ClassifyMaterials",
           "(materialIDs, batchMaterialHash, supportedMaterialIDs, unsupportedMaterialIDs, "
           "supportedPackedMaterialDatas) -> void"),
      CALL("FindUnsupportedRenderers", "(unsupportedMaterials, materialIDArrays, rendererGroups, unsupportedRenderers) -> void"),
      JOB("RegisterMaterialsJob", RegisterMaterialsJobData),
      JOB("RegisterMeshesJob", RegisterMeshesJobData),
      JOB("SetPackedMaterialDataJob", SetPackedMaterialDataJobData),
      CALL("CreateDrawBatches",
           "(int32 implicitInstanceIndices, instances, rendererData, batchMeshHash, batchMaterialHash, "
           "packedMaterialDataHash, rangeHash, drawRanges, batchHash, drawBatches, drawInstances) -> void"),
      JOB("AssignDrawOffsetsJob", AssignDrawOffsetsJobData),
      CALL("RemoveDrawInstanceIndices",
           "(drawInstanceIndices, drawInstances, rangeHash, batchHash, drawRanges, drawBatches) -> void"),
      JOB("EmitDrawCommandsJob", EmitDrawCommandsJobData),
      // culling and draw output
      CALL("SetupCullingJobInput",
           "(float lodBias, float meshLodThreshold, context, receiverPlanes, receiverSphereCuller, "
           "frustumPlaneCuller, float* screenRelativeMetric, float* meshLodConstant) -> void"),
      JOB("CullingJob", CullingJobData),
      JOB("AdvanceMeshLodTransitionsJob", AdvanceMeshLodTransitionsJobData),
      JOB("FillBatchInstanceHandlesJob", FillBatchInstanceHandlesJobData),
      JOB("AllocateDrawBinsJob", AllocateDrawBinsJobData),
      JOB("PackInstanceTransformsJob", PackInstanceTransformsJobData),
      JOB("AdvanceMovedBitsJob", AdvanceMovedBitsJobData),
      JOB("CollectProbeLitInstancesJob", CollectProbeLitInstancesJobData),
      JOB("LayoutDrawOutputJob", LayoutDrawOutputJobData),
      // lookups, filters and queries
      JOB("PackBytesToBitsJob", PackBytesToBitsJobData),
      JOB("GatherHandleBitsJob", GatherHandleBitsJobData),
      JOB("CollectAlternateInstancesJob", CollectAlternateInstancesJobData),
      JOB("GetRendererGroupInstanceCountsJob", GetRendererGroupInstanceCountsJobData),
      JOB("SetTetrahedronIndicesJob", SetTetrahedronIndicesJobData),
      JOB("LookupHashMapValuesJob", LookupHashMapValuesJobData),
      JOB("LookupMultiHashMapValuesJob", LookupMultiHashMapValuesJobData),
      JOB("CopyIntRowsJob", CopyIntRowsJobData),
      JOB("FindDrawInstancesByMaterialJob", FindDrawInstancesByMaterialJobData),
      JOB("FindDrawInstancesByInstanceJob", FindDrawInstancesByInstanceJobData),
      JOB("CollectKeysMissingFromMapJob", CollectKeysMissingFromMapJobData),
      JOB("CollectPairsMissingFromMapJob", CollectPairsMissingFromMapJobData),
      JOB("FindRenderersByMeshOrMaterialJob", FindRenderersByMeshOrMaterialJobData),
      JOB("CollectInstancesWithMeshesJob", CollectInstancesWithMeshesJobData),
      // light tiling
      JOB("TilingJob", TilingJobData),
      JOB("LightDepthRangeJob", LightDepthRangeJobData),
      JOB("ProbeDepthRangeJob", ProbeDepthRangeJobData),
      JOB("BinLightsByDepthJob", BinLightsByDepthJobData),
      JOB("ExpandTileRangesJob", ExpandTileRangesJobData),
      // decals
      JOB("UpdateTransformsJob", UpdateTransformsJobData),
      JOB("PrepareDecalDrawsJob", PrepareDecalDrawsJobData),
      // mesh data conversion beyond the vertex family
      JOB("CopyStridedElementsJob", CopyStridedElementsJobData),
      JOB("CopyBytesJob", CopyBytesJobData),
      JOB("ConvertIndicesUInt8ToUInt32Job", IndexPairJobData),
      JOB("ConvertIndicesUInt8ToUInt16Job", IndexPairJobData),
      JOB("ConvertIndicesUInt16ToUInt32Job", IndexPairJobData),
      JOB("ReverseWindingUInt8ToUInt32Job", IndexPairJobData),
      JOB("ReverseWindingUInt8ToUInt16Job", IndexPairJobData),
      JOB("ReverseWindingUInt16Job", IndexPairJobData),
      JOB("ReverseWindingUInt16ToUInt32Job", IndexPairJobData),
      JOB("ReverseWindingUInt32Job", IndexPairJobData),
      JOB("ReverseWindingOffsetUInt16Job", IndexPairOffset16JobData),
      JOB("ReverseWindingOffsetUInt32Job", IndexPairOffset32JobData),
      JOB("QuadsToTrianglesUInt16Job", IndexQuadOffset16JobData),
      JOB("QuadsToTrianglesUInt32Job", IndexPairOffset32JobData),
      JOB("GenerateSequentialIndicesUInt16Job", GeneratedIndicesJobData),
      JOB("GenerateSequentialIndicesUInt32Job", GeneratedIndicesJobData),
      JOB("GenerateReversedTriangleIndicesUInt16Job", GeneratedIndicesJobData),
      JOB("GenerateReversedTriangleIndicesUInt32Job", GeneratedIndicesJobData),
      JOB("GenerateStripTriangleIndicesUInt16Job", GeneratedIndicesJobData),
      JOB("GenerateStripTriangleIndicesUInt32Job", GeneratedIndicesJobData),
      JOB("GenerateFanTriangleIndicesUInt16Job", GeneratedIndicesJobData),
      JOB("GenerateFanTriangleIndicesUInt32Job", GeneratedIndicesJobData),
      JOB("StripToTrianglesInPlaceUInt16Job", InPlaceIndicesJobData),
      JOB("StripToTrianglesInPlaceUInt32Job", InPlaceIndicesJobData),
      JOB("FanToTrianglesInPlaceUInt16Job", InPlaceIndicesJobData),
      JOB("FanToTrianglesInPlaceUInt32Job", InPlaceIndicesJobData),
      JOB("WidenUInt8x4Job", WidenJointIndicesJobData),
      JOB("WidenUInt16x4Job", WidenJointIndicesJobData),
      JOB("NarrowUInt32x4ToUInt16x4Job", NarrowUInt32x4ToUInt16x4JobData),
      JOB("SortAndNormalizeSkinWeightsJob", SortAndNormalizeSkinWeightsJobData),
      JOB("MirrorMatricesXJob", MirrorMatricesXJobData),
      JOB("MirrorMatricesXInPlaceJob", MirrorMatricesXInPlaceJobData),
      JOB("ScatterConvertedElementsJob", ScatterConvertedElementsJobData),
      // height grid
      JOB("BuildHeightGridMeshJob", BuildHeightGridMeshJobData),
  };
  for (const char* reader : {"ReadIndexUInt8", "ReadIndexInt8", "ReadIndexUInt16", "ReadIndexInt16", "ReadIndexUInt32"}) {
    entries.push_back(CALL(reader, kReadIndexSignature));
  }
  for (const char* type : {"Float", "Int8", "UInt8", "Int16", "UInt16", "UInt32", "UNorm8", "UNorm16", "SNorm8",
                           "SNorm16", "UNorm32"}) {
    entries.push_back(CALL(std::string("ConvertElement") + type + "NegateX", kConvertElementSignature));
  }
  // The vertex family: the layout decides the record.
  struct Layout {
    const char* type;
    size_t size;
  };
  const std::map<VertexLayout, Layout> layouts = {
      {VertexLayout::A, {"VertexSignedStridesJobData", sizeof(VertexSignedStridesJobData)}},
      {VertexLayout::B, {"VertexUnsignedStridesJobData", sizeof(VertexUnsignedStridesJobData)}},
      {VertexLayout::C, {"VertexToPackedVector4JobData", sizeof(VertexToPackedVector4JobData)}},
      {VertexLayout::D, {"VertexStridesAfterInputJobData", sizeof(VertexStridesAfterInputJobData)}},
      {VertexLayout::DPrime, {"VertexStrideAfterResultJobData", sizeof(VertexStrideAfterResultJobData)}},
      {VertexLayout::E, {"VertexToPackedVector3JobData", sizeof(VertexToPackedVector3JobData)}},
      {VertexLayout::F, {"VertexPackedJobData", sizeof(VertexPackedJobData)}},
  };
  for (const VertexConversion& conversion : kVertexConversions) {
    const Layout& layout = layouts.at(conversion.layout);
    entries.push_back(EntryInfo{conversion.job, layout.type, layout.size, ""});
  }
  return entries;
}

#undef JOB
#undef CALL

}  // namespace

const std::vector<EntryInfo>& EntryCatalog() {
  static const std::vector<EntryInfo> catalog = Build();
  return catalog;
}

const EntryInfo* FindEntryInfo(std::string_view name) {
  static const std::map<std::string, const EntryInfo*, std::less<>> byName = [] {
    std::map<std::string, const EntryInfo*, std::less<>> map;
    for (const EntryInfo& entry : EntryCatalog()) map.emplace(entry.name, &entry);
    return map;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

std::string EntryCatalogMarkdown(const Library& host) {
  std::string out = "| # | Entry | Kind | Job data | Bytes / call signature |\n|---:|---|---|---|---|\n";
  int number = 0;
  for (const ManifestEntry& entry : host.Manifest()) {
    const EntryInfo* info = FindEntryInfo(entry.name);
    out += "| " + std::to_string(++number) + " | `" + entry.name + "` | " + entry.kind + " | ";
    if (!info) {
      out += "? | ? |\n";
    } else if (!info->signature.empty()) {
      out += "— | `" + info->signature + "` |\n";
    } else {
      out += "`" + info->dataType + "` | " + std::to_string(info->dataSize) + " |\n";
    }
  }
  return out;
}

}  // namespace skarp::host
