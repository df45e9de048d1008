// Differential runs of the renderer data, material classification and
// per-instance lookup entries. Direct calls that report to the host run
// against seeded stand-ins that answer from their inputs alone; the
// stand-ins are put back afterwards. Hash sets are compared as sorted key
// sets, calls the host saw in parallel in order of their first item.
#include <algorithm>
#include <array>
#include <limits>
#include <cstring>
#include <mutex>
#include <random>

#include "batching_support.h"
#include "integration/hash_maps.h"
#include "integration/instance_tables.h"
#include "query_tables.h"
#include "skarp/culling.h"
#include "skarp/hash_map.h"
#include "variant_diff_rows.h"

namespace skarp::test::diff {
namespace {

using queries::MaterialsOf;

// Steps of scale / 10000 over the closed range -scale to scale. A draw of 15000 with scale 2 gives
// about (1.5 - 1) * 2 = 1, and a draw of 0 gives -2.
float Signed(std::mt19937& rng, float scale) { return (static_cast<float>(rng() % 20001) * 1e-4f - 1.0f) * scale; }

// The ids of a SmallEntityIdArray, whichever storage it uses.
std::vector<EntityId> Ids(const SmallEntityIdArray& a) {
  // The flag decides which storage holds the ids; reading the other one would give stale or
  // meaningless values.
  const EntityId* values = a.isEmbedded ? a.inlineValues : a.list.data;
  // A negative length counts as zero here. Without the clamp the end pointer would lie before the
  // begin pointer, which is not a valid range for the vector's constructor.
  return std::vector<EntityId>(values, values + std::max(a.length, 0));
}

// Puts the host's default stand-ins back however the run ends.
struct StandInsRestored {
  // Held by reference, so the host must outlive this guard. The runs declare the guard as a local
  // and take the host from their caller, which satisfies that.
  TestHost& host;
  ~StandInsRestored() {
    host.services.classifyMaterials = [](void*, void*, void*, void*) { return 0; };
    host.services.interpolateLightProbes = [](void*, const void*, int32_t*, void*, void*, int32_t) {};
  }
};

// --- per-instance lookups -------------------------------------------------------------------

void AddLookups(std::vector<Row>& rows) {
  // The generator is created from the seed inside the run. Two runs with one seed therefore draw
  // the same bases, handles and work split, and only the variant differs.
  rows.push_back({entries::InstanceHandlesToGPUIndicesJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                       uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    // Two bases, drawn independently, so neither order nor distance between them
                    // is fixed.
                    const std::vector<int32_t> bases = {Between(rng, 0, 1 << 20), Between(rng, 0, 1 << 20)};
                    std::vector<InstanceHandle> handles(Between(rng, 1, 2000));
                    // About one handle in nine is the invalid one, mixed among valid values, so
                    // that neighbouring items take different paths.
                    for (auto& h : handles) h = rng() % 9 == 0 ? kInvalidInstanceHandle : Between(rng, 0, 1 << 22);
                    // The fill pattern gives a slot that the kernel leaves alone a known value,
                    // instead of one that could pass for a result.
                    std::vector<GPUInstanceIndex> out(handles.size(), 0x5A5A5A5A);
                    InstanceHandlesToGPUIndicesJobData data{ArrayView(bases), ArrayView(handles), ArrayView(out)};
                    Parallel(host, entry, variant, &data, static_cast<int32_t>(handles.size()), rng);
                    return Outputs{Bytes(out)};
                  }});
  rows.push_back({entries::GatherLodGroupAndMasksJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    // The counts come first because the sizes of the tables and of the mask list
                    // depend on them. Both are at least 1, which keeps the modulo by count below
                    // valid.
                    const int32_t count = Between(rng, 1, 1500), groups = Between(rng, 1, 60);
                    queries::Tables t(rng, count, groups);
                    std::vector<uint32_t> masks(groups);
                    // About a quarter of the shared rows carry the no-group value. The others take
                    // any 32-bit pattern, since the masks only need to arrive unchanged in the
                    // comparison.
                    for (auto& m : masks) m = rng() % 4 == 0 ? kNoLodGroup : static_cast<uint32_t>(rng());
                    std::vector<InstanceHandle> live;  // live handles only, repeats and any order
                    // Between 1 and 2 * count picks with replacement: with 10 instances there can
                    // be 20 lookups, so some handles must then repeat.
                    for (int32_t i = Between(rng, 1, 2 * count); i > 0; --i) live.push_back(t.instances[rng() % count]);
                    std::vector<uint32_t> out(live.size(), 0xA5A5A5A5u);
                    // Zeroed first, then only the tables this lookup is given are filled in; the
                    // remaining views stay empty.
                    GatherLodGroupAndMasksJobData data{};
                    data.instances = ArrayView(live);
                    data.instanceData.instanceIndices = ArrayView(t.instanceIndices);
                    data.instanceData.sharedInstances = ArrayView(t.sharedInstances);
                    data.sharedInstanceData.instanceIndices = ArrayView(t.sharedIndices);
                    data.sharedInstanceData.lodGroupAndMasks = ArrayView(masks);
                    data.lodGroupAndMasksOut = ArrayView(out);
                    Parallel(host, entry, variant, &data, static_cast<int32_t>(live.size()), rng);
                    return Outputs{Bytes(out)};
                  }});
  rows.push_back({entries::AdvanceMeshLodTransitionsJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                     uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    // These bytes are both the input and the output of the job, so the vector is
                    // returned directly and no separate output buffer is needed.
                    std::vector<uint8_t> states(Between(rng, 1, 4000));
                    // One byte in five is forced to the no-transition value, which a plain random
                    // byte would hit only about once in 256.
                    for (auto& s : states) s = rng() % 5 == 0 ? kMeshLodNoTransition : static_cast<uint8_t>(rng());
                    // Frame times from nothing to long stalls, with the step's rounding edges.
                    const float times[] = {0.0f, 1.0f / 60, 1.0f / 144, 0.333f / 127, 0.333f, 0.5f, 3.0f};
                    // Half of the runs take a listed time and the other half a time from 0 to
                    // 0.099999 in steps of one millionth.
                    const float deltaTime = rng() % 2 ? times[rng() % std::size(times)] : static_cast<float>(rng() % 100000) * 1e-6f;
                    AdvanceMeshLodTransitionsJobData data{deltaTime, 0, states.data()};
                    Parallel(host, entry, variant, &data, static_cast<int32_t>(states.size()), rng);
                    return Outputs{Bytes(states)};
                  }});
}

// --- materials ----------------------------------------------------------------------------------

// A material's answer from the stand-in: unsupported when this bit of a
// seeded hash of its id is set; supported ones pack a hash of the id.
uint32_t MaterialHash(EntityId id, uint32_t salt) { return (static_cast<uint32_t>(id) ^ salt) * 2654435761u; }

// These rows call their entries directly on the calling thread, with pointers to the views, so no
// work split is drawn for them.
void AddMaterials(std::vector<Row>& rows) {
  rows.push_back({entries::FindChangedMaterialsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    // A capacity of zero is possible, so the map may have no entries at all and
                    // every looked-up id is then missing from it.
                    const int32_t capacity = Between(rng, 0, 300);
                    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, capacity, Between(rng, 1, 128));
                    std::vector<EntityId> stored;
                    for (int32_t i = capacity; i > 0; --i) {
                      const EntityId id = Between(rng, -200, 400);
                      // Repeated ids are skipped, which keeps the map's keys unique. The loop
                      // makes at most capacity insertions, so the map does not have to hold more
                      // than it was created for.
                      if (std::find(stored.begin(), stored.end(), id) != stored.end()) continue;
                      stored.push_back(id);
                      host::MapInsert(map, id, static_cast<int32_t>(rng()));
                    }
                    std::vector<EntityId> ids(Between(rng, 0, 600));
                    std::vector<uint32_t> packed(ids.size());
                    // The range reaches 50 past the stored ids on both sides. Ids from -250 to
                    // -201 and from 401 to 450 are certain to be missing from the map, while those
                    // between may or may not be found.
                    for (auto& id : ids) id = Between(rng, -250, 450);
                    for (auto& p : packed) p = static_cast<uint32_t>(rng());
                    NativeArray<EntityId> idView = ArrayView(ids);
                    NativeArray<uint32_t> packedView = ArrayView(packed);
                    // The set is created small compared with the up to 600 ids, so runs with many
                    // changed materials put more keys into it than its initial size.
                    HashMapHelper* set = host::CreateHashSet(Between(rng, 0, 64), Between(rng, 0, 4));
                    NativeHashSet changed{set};
                    entries::FindChangedMaterialsJob.Function(variant)(&idView, &packedView, &map, &changed);
                    // The order of keys in the set's storage is a matter of its layout and not
                    // part of the result, so the keys are copied out and sorted before they are
                    // compared.
                    std::vector<EntityId> keys = host::SetKeys(set);
                    std::sort(keys.begin(), keys.end());
                    // Read before the set is disposed, because the pointer is not valid
                    // afterwards. The count is compared next to the keys, so a stored count that
                    // disagrees with the contents shows up too.
                    const int32_t count = set->count;
                    host::DisposeHashSet(set);
                    host::DisposeParallelHashMap(map);
                    return Outputs{Bytes(keys), Value(count)};
                  }});
  rows.push_back({entries::ClassifyMaterials, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    StandInsRestored restore{host};
                    // The salt changes the hashes from seed to seed, and the bit, from 0 to 31,
                    // selects which position of the hash decides support.
                    const uint32_t salt = static_cast<uint32_t>(rng()), bit = rng() % 32;
                    std::vector<EntityId> seen;  // every material the host was asked about
                    // The first span holds the ids to classify, the second receives the
                    // unsupported ids, and the third and fourth receive the supported ids and
                    // their packed values at matching positions. The return value is the number of
                    // unsupported ids.
                    host.services.classifyMaterials = [&](void* a, void* b, void* c, void* d) {
                      MaterialSpan* spans[] = {static_cast<MaterialSpan*>(a), static_cast<MaterialSpan*>(b),
                                               static_cast<MaterialSpan*>(c), static_cast<MaterialSpan*>(d)};
                      const auto* ids = static_cast<const EntityId*>(spans[0]->data);
                      int32_t u = 0, s = 0;
                      for (int32_t i = 0; i < spans[0]->length; ++i) {
                        seen.push_back(ids[i]);
                        const uint32_t h = MaterialHash(ids[i], salt);
                        // With bit 3 and a hash of 0x28 the shift gives 5, whose lowest bit is
                        // set, so that id is unsupported. With a hash of 0x20 the shift gives 4
                        // and the id is supported.
                        if ((h >> bit) & 1) {
                          static_cast<EntityId*>(spans[1]->data)[u++] = ids[i];
                        } else {
                          // The index advances only after the packed value is written as well,
                          // which keeps an id and its value in the same slot of the two spans.
                          static_cast<EntityId*>(spans[2]->data)[s] = ids[i];
                          static_cast<uint32_t*>(spans[3]->data)[s++] = h;
                        }
                      }
                      // Ids in this run lie between -60 and 160, so a marker cannot be mistaken
                      // for one. A call with 12 ids ends in -1000012, which makes the split into
                      // calls part of the comparison.
                      seen.push_back(-1000000 - spans[0]->length);  // marks the end of a call
                      return u;
                    };
                    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, 64, Between(rng, 1, 64));
                    // One run in six leaves the map empty to reach the case where nothing is
                    // registered. Otherwise at most 60 insertions go into a map created for 64.
                    // Keys may repeat here.
                    for (int32_t i = rng() % 6 ? Between(rng, 1, 60) : 0; i > 0; --i) {
                      host::MapInsert(map, Between(rng, -50, 150), static_cast<int32_t>(rng()));
                    }
                    std::vector<EntityId> ids(Between(rng, 0, 300));
                    // The ids reach 10 past the registered keys on both sides, so a run usually
                    // mixes registered and unregistered materials, with repeats.
                    for (auto& id : ids) id = Between(rng, -60, 160);
                    const NativeArray<const EntityId> view = ArrayView(ids);
                    // Lists with earlier contents: they stay as they are when nothing is registered.
                    host::HostList<EntityId> supported(8), unsupported(8);
                    host::HostList<GPUDrivenPackedMaterialData> packed(8);
                    // The three lists get different recognizable contents: 1 to 8, 0 down to -7,
                    // and multiples of 77 up to 539. A value that ends up in the wrong list can be
                    // told apart.
                    for (int32_t k = 0; k < 8; ++k) supported[k] = k + 1, unsupported[k] = -k, packed[k] = 77u * k;
                    // The lengths are shortened only after all eight elements are written. They
                    // are drawn separately, so the lists do not have to start with equal lengths.
                    supported.List().length = Between(rng, 0, 8);
                    unsupported.List().length = Between(rng, 0, 8);
                    packed.List().length = Between(rng, 0, 8);
                    entries::ClassifyMaterials.Function(variant)(&view, &map, supported.Ref(), unsupported.Ref(), packed.Ref());
                    host::DisposeParallelHashMap(map);
                    // The ids the host was asked about are an output too, so a variant that asks
                    // in another order or asks twice differs even if the lists agree.
                    return Outputs{Bytes(seen), Bytes(supported.ToVector()), Bytes(unsupported.ToVector()),
                                   Bytes(packed.ToVector())};
                  }});
  rows.push_back({entries::FindUnsupportedRenderers, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t n = Between(rng, 0, 800);
                    std::vector<std::vector<EntityId>> owned;
                    // Room for n lists up front, so that adding one list per renderer does not
                    // make the outer vector reallocate while the arrays are being built.
                    owned.reserve(n);
                    std::vector<SmallEntityIdArray> arrays;
                    std::vector<EntityId> groups(n);
                    for (int32_t i = 0; i < n; ++i) {
                      std::vector<EntityId> materials(Between(rng, 0, 11));  // inline and list storage
                      for (auto& m : materials) m = Between(rng, -100, 299);
                      arrays.push_back(MaterialsOf(materials, owned));
                      // About one renderer in ten repeats the group of the one before it. The test
                      // on i keeps the first renderer from reading index -1.
                      groups[i] = rng() % 10 == 0 && i ? groups[i - 1] : static_cast<EntityId>(rng());
                    }
                    // One run in five has no unsupported materials at all; the others have 1 to
                    // 12, possibly with repeats.
                    std::vector<EntityId> unsupported(rng() % 5 ? Between(rng, 1, 12) : 0);
                    // Drawn from the same 400 values as the renderers' materials, so matches do
                    // occur but many renderers have none.
                    for (auto& m : unsupported) m = Between(rng, -100, 299);
                    const NativeArray<const EntityId> unsupportedView = ArrayView(unsupported), groupView = ArrayView(groups);
                    const NativeArray<const SmallEntityIdArray> arrayView = ArrayView(arrays);
                    host::HostList<EntityId> out(Between(rng, 0, 4));
                    entries::FindUnsupportedRenderers.Function(variant)(&unsupportedView, &arrayView, &groupView, out.Ref());
                    return Outputs{Bytes(out.ToVector())};
                  }});
}

// --- renderer data ------------------------------------------------------------------------------

// Renderers with seeded flags, bounds, LOD groups, materials and
// transforms (mirrored, degenerate and not finite now and then).
host::Scene RandomRendererScene(std::mt19937& rng, bool oneInstanceEach) {
  host::Scene scene;
  for (int32_t m = 0; m < 6; ++m) {
    // Mesh 5, for example, has id 505, two submeshes, one LOD level, slope 2.5 and bias 1.25.
    // Meshes 0 and 4 have no LOD levels.
    scene.meshes.push_back({.id = 500 + m, .subMeshCount = 1 + m % 2, .lodLevels = m % 4, .lodSlope = 0.5f * m,
                            .lodBias = 0.25f * m});
  }
  // Material ids run from 700 to 733 in steps of 3, so an id cannot be confused with the index 0
  // to 11 that renderers use to name a material.
  for (int32_t j = 0; j < 12; ++j) scene.materials.push_back({.id = 700 + 3 * j, .packed = static_cast<uint32_t>(rng())});
  for (int32_t i = Between(rng, 1, 120); i > 0; --i) {
    host::SceneRenderer r;
    // The size before the push gives ids 1, 2, 3 and so on: unique within the scene and never
    // zero.
    r.group = 1 + static_cast<EntityId>(scene.renderers.size());
    r.mesh = Between(rng, 0, 5);
    // These are indices into the scene's materials, not ids. A renderer may have none, and may
    // name the same material more than once.
    for (int32_t k = Between(rng, 0, 10); k > 0; --k) r.materials.push_back(Between(rng, 0, 11));
    r.layer = Between(rng, 0, 31);
    // Two renderers in three use 0xFFFF. The rest draw below 0x40000, so values that need more
    // than 16 bits occur as well.
    r.lightmapIndex = rng() % 3 ? 0xFFFF : static_cast<int32_t>(rng() % 0x40000);
    // The kind bit is cleared and then set again for one renderer in three. Left to the random
    // word, it would be set for half of them.
    r.packed = static_cast<uint32_t>(rng()) & ~kPackedRendererAlternateKind;
    if (rng() % 3 == 0) r.packed |= kPackedRendererAlternateKind;
    // Half of the renderers have no LOD group. The others name a group from 1 to 12, the range
    // from which the run registers only a part.
    r.lodGroup = rng() % 2 ? Between(rng, 1, 12) : 0;
    r.localBounds = {{Signed(rng, 3), Signed(rng, 3), Signed(rng, 3)}, {Signed(rng, 2), Signed(rng, 2), Signed(rng, 2)}};
    r.meshLodSettings = {rng() % 3 ? -1 : Between(rng, 0, 3), Signed(rng, 2)};
    // With one instance each, the renderer's index can stand for the instance's index. Otherwise 0
    // to 4 instances are drawn, so a renderer without any instance is possible.
    for (int32_t k = oneInstanceEach ? 1 : Between(rng, 0, 4); k > 0; --k) {
      float4x4 m = {{Signed(rng, 2), Signed(rng, 1), Signed(rng, 1), 0},
                    {Signed(rng, 1), Signed(rng, 2), Signed(rng, 1), 0},
                    {Signed(rng, 1), Signed(rng, 1), Signed(rng, 2), 0},
                    {Signed(rng, 100), Signed(rng, 100), Signed(rng, 100), 1}};
      // The not-a-number value goes into a single component, so the rest of the matrix stays
      // finite. The zero column below makes the determinant zero.
      if (rng() % 29 == 0) m.c1.y = std::numeric_limits<float>::quiet_NaN();
      if (rng() % 31 == 0) m.c2 = {0, 0, 0, 0};
      r.instances.push_back(m);
    }
    scene.renderers.push_back(std::move(r));
  }
  return scene;
}

// First builds a scene and gives it rows through ReallocateInstances, then runs the job under the
// variant being compared and copies the live rows out. Buffers are released last, after the copies
// are made.
Outputs RunWriteRendererData(TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  constexpr int32_t kCamera = 5;
  // One run in four uses implicit indices. The same flag goes to the scene, the handle count and
  // both kernels, which must agree on it.
  const bool implicit = rng() % 4 == 0;
  const host::Scene scene = RandomRendererScene(rng, implicit);
  host::RendererGroupArrays arrays(scene);
  // Both tables have a few rows more than the scene needs, and two cameras, so that writes for
  // more than one camera are covered.
  host::InstanceTables tables = host::CreateInstanceTables(
      {.instances = arrays.InstanceSlotCount() + 8, .sharedInstances = arrays.RendererCount() + 4, .cameraKeys = {kCamera, 9}});
  UnsafeParallelHashMap lodGroups = host::CreateParallelHashMap(4, 16, 16);
  // About two thirds of the groups 1 to 12 are registered. A renderer can therefore name a group
  // that the map does not contain.
  for (EntityId g = 1; g <= 12; ++g) {
    if (rng() % 3) host::MapInsert(lodGroups, g, Between(rng, 0, 1 << 20));
  }
  // One handle per renderer in implicit mode and one per instance slot otherwise. They start out
  // invalid until the allocation step fills them in.
  std::vector<InstanceHandle> handles(implicit ? arrays.RendererCount() : arrays.InstanceSlotCount(),
                                      kInvalidInstanceHandle);
  {
    auto ids = ArrayView(std::as_const(arrays.rendererGroupID));
    auto packed = ArrayView(std::as_const(arrays.packedRendererData));
    auto offsets = ArrayView(std::as_const(arrays.instancesOffset)), counts = ArrayView(std::as_const(arrays.instancesCount));
    auto handleView = ArrayView(handles);
    // The setup runs under SSE2 whichever variant is being compared, so both runs start from the
    // same tables and a difference points at the job itself.
    entries::ReallocateInstances.Function(Variant::Sse2)(
        implicit, &ids, &packed, &offsets, &counts, &tables.allocators, &tables.instanceData, &tables.perCamera,
        &tables.sharedData, &handleView, &tables.rendererGroupInstances);
  }
  // Filled only after the allocation step, since it copies the table structs and that step works
  // on them. The copied arrays still point at the storage that the comparison reads below.
  WriteRendererDataJobData job{};
  job.implicitInstanceIndices = implicit;
  job.rendererData = arrays.Data();
  job.instances = ArrayView(handles);
  job.lodGroupDataHash = lodGroups;
  job.instanceData = tables.instanceData;
  job.sharedInstanceData = tables.sharedData;
  job.perCameraInstanceData = tables.perCamera;
  // Renderers write their own rows; mirror bits of distinct rows share words.
  Parallel(host, entry, variant, &job, arrays.RendererCount(), rng, Between(rng, 1, 16));

  const CPUInstanceData& t = tables.instanceData;
  const CPUSharedInstanceData& s = tables.sharedData;
  const int32_t rowCount = t.instanceCount.data[0], sharedCount = s.instanceCount.data[0];
  std::vector<EntityId> materials;
  for (int32_t r = 0; r < sharedCount; ++r) {
    // Compared as a length followed by the ids, because the raw struct can hold a list pointer
    // that varies between runs. Rows with ids 700 and 703 and then none become 2, 700, 703, 0.
    const std::vector<EntityId> ids = Ids(s.materialIDArrays.data[r]);
    materials.push_back(static_cast<EntityId>(ids.size()));
    materials.insert(materials.end(), ids.begin(), ids.end());
  }
  // Only rows in use are compared. The mirror bits are packed 64 to a word, so 65 rows take (65 +
  // 63) / 64 = 2 words.
  Outputs out = {Value(rowCount),
                 Bytes(t.worldAABBs.data, rowCount),
                 Bytes(t.tetrahedronIndices.data, rowCount),
                 Bytes(t.meshLodSettings.data, rowCount),
                 Bytes(t.flippedBits.words.data, (rowCount + 63) / 64),
                 Value(sharedCount),
                 Bytes(s.rendererGroupIDs.data, sharedCount),
                 Bytes(materials),
                 Bytes(s.meshIDs.data, sharedCount),
                 Bytes(s.localAABBs.data, sharedCount),
                 Bytes(s.flags.data, sharedCount),
                 Bytes(s.lodGroupAndMasks.data, sharedCount),
                 Bytes(s.meshLodInfos.data, sharedCount),
                 Bytes(s.layers.data, sharedCount)};
  for (const int32_t key : {kCamera, 9}) {
    const PerCameraInstanceArrays& camera = *host::FindCamera(tables.perCamera, key);
    out.push_back(Bytes(camera.storedMeshLods.data, rowCount));
    out.push_back(Bytes(camera.meshLodTransitions.data, rowCount));
  }
  host::DisposeParallelHashMap(lodGroups);
  host::DisposeInstanceTables(tables);
  return out;
}

// The host interpolates from the positions alone; every call is recorded
// as (first item, item count, query).
Outputs RunInterpolateLightProbes(TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  StandInsRestored restore{host};
  // Zero positions are possible; the batch count below is then zero too.
  const int32_t count = Between(rng, 0, 300);
  std::vector<float3> positions(count);
  for (auto& p : positions) p = {Signed(rng, 50), Signed(rng, 50), Signed(rng, 50)};
  std::vector<int32_t> tetrahedra(count);
  for (auto& t : tetrahedra) t = Between(rng, -1, 999);
  std::vector<LightProbeCoefficients> probes(count);
  std::vector<float4> occlusion(count);
  std::memset(probes.data(), 0xA5, probes.size() * sizeof(LightProbeCoefficients));
  std::memset(occlusion.data(), 0xA5, occlusion.size() * sizeof(float4));
  std::mutex mutex;
  std::vector<std::array<int64_t, 3>> calls;
  // Updates the tetrahedron index in place and derives the probe values from the position, so a
  // result written to the wrong item is visible.
  host.services.interpolateLightProbes = [&](void* query, const void* p, int32_t* t, void* sh, void* o, int32_t n) {
    const auto* at = static_cast<const float3*>(p);
    for (int32_t j = 0; j < n; ++j) {
      // An index of 41 becomes 42. A negative one is replaced by ten times the x coordinate, cut
      // toward zero, so x = 3.27 gives 32.
      t[j] = t[j] < 0 ? static_cast<int32_t>(at[j].x * 10) : t[j] + 1;
      for (int k = 0; k < 27; ++k) static_cast<LightProbeCoefficients*>(sh)[j].coefficients[k] = at[j].y * k + at[j].z;
      // The last component records the item count of the call, so each item also shows how large
      // its batch was.
      static_cast<float4*>(o)[j] = {at[j].x, at[j].y, at[j].z, static_cast<float>(n)};
    }
    // Only the shared call list needs the lock. The item writes above go to the ranges handed to
    // the call, and holding the lock there would serialize the workers.
    std::lock_guard<std::mutex> lock(mutex);
    // The pointer difference turns the address into the index of the first item, which is the same
    // in both runs although the buffers are not.
    calls.push_back({at - positions.data(), n, static_cast<int64_t>(reinterpret_cast<uintptr_t>(query))});
  };
  InterpolateLightProbesJobData job{};
  job.positionCount = count;
  job.query = reinterpret_cast<void*>(static_cast<uintptr_t>(rng()) << 4);
  job.positions = ArrayView(positions);
  job.tetrahedronIndices = ArrayView(tetrahedra);
  job.lightProbes = ArrayView(probes);
  job.occlusionProbes = ArrayView(occlusion);
  // The job is counted in batches, not positions, and the division rounds up: one position more
  // than two full batches makes three.
  Parallel(host, entry, variant, &job, (count + kLightProbeBatchSize - 1) / kLightProbeBatchSize, rng);
  // Workers finish in any order, so the list is sorted before it is compared; the first item is
  // the leading field.
  std::sort(calls.begin(), calls.end());
  return Outputs{Bytes(calls), Bytes(tetrahedra), Bytes(probes), Bytes(occlusion)};
}

}  // namespace

// Called while the full list is built; it only appends, so rows already in the vector keep their
// places.
void AddRendererRows(std::vector<Row>& rows) {
  AddLookups(rows);
  AddMaterials(rows);
  rows.push_back({entries::WriteRendererDataJob, RunWriteRendererData});
  rows.push_back({entries::InterpolateLightProbesJob, RunInterpolateLightProbes});
}

}  // namespace skarp::test::diff
