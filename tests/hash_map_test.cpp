// FindChangedMaterialsJob through the exported entry.
#include "integration/hash_maps.h"
#include "skarp/hash_map.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using FindChangedMaterialsTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(FindChangedMaterialsTest);

TEST_P(FindChangedMaterialsTest, CollectsNewIdsAndIdsWhoseLowBitsChanged) {
  auto map = host::CreateParallelHashMap(4, 8, 16);
  // Stored packed data per material id.
  const std::pair<EntityId, uint32_t> stored[] = {{1, 0b000}, {2, 0b010}, {3, 0b10000}, {-4, 0b111}};
  for (const auto& [id, packed] : stored) host::MapInsert(map, id, static_cast<int32_t>(packed));
  std::vector<EntityId> ids = {1, 2, 3, -4, 5, 2};
  std::vector<uint32_t> packed = {0b000, 0b000, 0b00000, 0b011, 0, 0b000};
  NativeArray<EntityId> idView{ids.data(), static_cast<int32_t>(ids.size()), {}};
  NativeArray<uint32_t> packedView{packed.data(), static_cast<int32_t>(packed.size()), {}};
  HashMapHelper* set = host::CreateHashSet(0, 0);
  NativeHashSet changed{set};
  entries::FindChangedMaterialsJob.Function(GetParam())(&idView, &packedView, &map, &changed);
  auto keys = host::SetKeys(set);
  std::sort(keys.begin(), keys.end());
  // 1 unchanged; 2 bit 1 changed (and listed twice); 3 only bit 4 changed; -4 bit 2 changed; 5 is new.
  EXPECT_EQ(keys, (std::vector<EntityId>{-4, 2, 5}));
  EXPECT_EQ(set->count, 3);
  host::DisposeHashSet(set);
  host::DisposeParallelHashMap(map);
}

}  // namespace
}  // namespace skarp::test
