// Every job's statics step, called directly per variant with the two host
// functions statics may use replaced by recording stand-ins and the
// exported statics poisoned: what a step calls and writes decides its kind,
// and the kinds must come in the known counts and match the registry.
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "registry_rows.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using registry::Statics;

// The size bounds how many bytes Observe saves, poisons, compares and puts back, so it must equal
// the datum's real size: a larger one would overwrite whatever lies behind the datum.
struct ExportedDatum {
  const char* name;
  size_t size;
};
// The order matters: WroteAllocatorStatics expects each handle to hold its own position here, from
// 0 for Invalid to 5 for AudioKernel.
constexpr ExportedDatum kHandles[] = {
    {"AllocatorManager::Invalid", 4}, {"AllocatorManager::None", 4},       {"AllocatorManager::Temp", 4},
    {"AllocatorManager::TempJob", 4}, {"AllocatorManager::Persistent", 4}, {"AllocatorManager::AudioKernel", 4},
};
// Twelve entries, and Classify counts on it: an AllocatorStatics step must write all but the
// rotation, which is size minus one, or 11. A datum added here changes that number.
constexpr ExportedDatum kData[] = {
    kHandles[0], kHandles[1], kHandles[2], kHandles[3], kHandles[4], kHandles[5],
    {"AllocatorManager::NumGlobalScratchAllocators", 2},
    {"AllocatorManager::MaxNumGlobalAllocators", 2},
    {"AllocatorManager::GlobalAllocatorBaseIndex", 4},
    {"AllocatorManager::FirstGlobalScratchpadAllocatorIndex", 4},
    {"TableEntry::Ref", 8},
    {"UpdateTransformsJob::k_MinusYtoZRotation", 16},
};
// A written datum is recognised only by differing from this fill, so a step that stored nothing
// but 0xA5 bytes would count as not having written. None of the constants expected below looks
// like that.
constexpr uint8_t kPoison = 0xA5;
constexpr int32_t kStubThreadCount = 0x5000B;  // only the low 16 bits are kept
// 0x5000B cut to 16 bits is 0x000B, or 11. The extra high bits of the stub's result make a step
// that fails to cut it show up.
constexpr uint16_t kStoredThreadCount = 0x000B;

// The key is held by value, so it can still be compared after the step has returned.
struct SharedMemoryCall {
  std::array<uint8_t, 16> key;
  uint32_t size;
  uint32_t alignment;
};

// What one statics step did.
struct Observation {
  std::string calls;  // 'T' per get_ThreadIndexCount, 'S' per GetOrCreateSharedMemory
  std::vector<SharedMemoryCall> shared;
  std::map<std::string, std::vector<uint8_t>> written;  // data that no longer holds the poison
};

Observation* g_observation = nullptr;
// Only the address counts: FetchedTheTable checks that the step stored exactly this pointer in
// TableEntry::Ref.
alignas(16) uint8_t g_stubTable[64];

int32_t StubThreadIndexCount() {
  g_observation->calls += 'T';
  return kStubThreadCount;
}
void* StubSharedMemory(const void* key16, uint32_t size, uint32_t alignment) {
  g_observation->calls += 'S';
  SharedMemoryCall call{{}, size, alignment};
  std::memcpy(call.key.data(), key16, 16);
  g_observation->shared.push_back(call);
  return g_stubTable;
}

// Returns the address of the exported pointer variable, not the function in it, so that Observe
// can both read and replace the entry.
void** Slot(registry::HostFunction function) {
  return static_cast<void**>(TheHost().library.Symbol(std::string(HostFunctionName(function)) + "_Ptr"));
}

// Runs one statics step with recording stand-ins, then puts every slot and
// datum back: the reference host is shared by the whole process.
Observation Observe(StaticsStepFn step) {
  TestHost& host = TheHost();
  void** threadSlot = Slot(registry::HostFunction::GetThreadIndexCount);
  void** sharedSlot = Slot(registry::HostFunction::GetOrCreateSharedMemory);
  const void* savedSlots[2] = {*threadSlot, *sharedSlot};
  std::vector<std::vector<uint8_t>> saved;
  // Saved in the order of kData, so that saved[i] belongs to kData[i] when the bytes are put back.
  for (const auto& datum : kData) {
    auto* p = static_cast<uint8_t*>(host.library.Symbol(datum.name));
    saved.emplace_back(p, p + datum.size);
    std::memset(p, kPoison, datum.size);
  }
  Observation observation;
  g_observation = &observation;
  *threadSlot = reinterpret_cast<void*>(&StubThreadIndexCount);
  *sharedSlot = reinterpret_cast<void*>(&StubSharedMemory);
  step();
  *threadSlot = const_cast<void*>(savedSlots[0]);
  *sharedSlot = const_cast<void*>(savedSlots[1]);
  g_observation = nullptr;
  for (size_t i = 0; i < std::size(kData); ++i) {
    auto* p = static_cast<uint8_t*>(host.library.Symbol(kData[i].name));
    std::vector<uint8_t> now(p, p + kData[i].size);
    // Compared before the restore below, which would wipe out what the step wrote.
    if (now != std::vector<uint8_t>(kData[i].size, kPoison)) observation.written[kData[i].name] = now;
    std::memcpy(p, saved[i].data(), kData[i].size);
  }
  return observation;
}

// Copies the bytes because a byte vector's contents may not be read through a pointer to another
// type. The vector must hold at least sizeof(T) bytes.
template <class T>
T As(const std::vector<uint8_t>& bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// The one recorded request must match in key, size and alignment, and the pointer it returned must
// have been stored. The count test comes before at(), which throws when the name is missing.
bool FetchedTheTable(const Observation& o) {
  static const uint64_t key[2] = {0xEDFCCB8B263B8F83ull, 0};
  if (o.shared.size() != 1) return false;
  const SharedMemoryCall& call = o.shared[0];
  return std::memcmp(call.key.data(), key, 16) == 0 && call.size == 524288 && call.alignment == 16 &&
         o.written.count("TableEntry::Ref") && As<void*>(o.written.at("TableEntry::Ref")) == g_stubTable;
}

bool WroteAllocatorStatics(const Observation& o) {
  for (uint32_t index = 0; index < std::size(kHandles); ++index) {
    auto it = o.written.find(kHandles[index].name);
    if (it == o.written.end() || As<uint32_t>(it->second) != index) return false;
  }
  // 32768 - 11 = 32757, expected both as the base index and as the first scratchpad index.
  const uint32_t base = 32768u - kStoredThreadCount;
  auto has = [&](const char* name) { return o.written.count(std::string("AllocatorManager::") + name) != 0; };
  auto get = [&](const char* name) { return o.written.at(std::string("AllocatorManager::") + name); };
  // Each has() guards the get() after it, since at() throws for a datum that the step left alone.
  return has("NumGlobalScratchAllocators") && As<uint16_t>(get("NumGlobalScratchAllocators")) == kStoredThreadCount &&
         has("MaxNumGlobalAllocators") && As<uint16_t>(get("MaxNumGlobalAllocators")) == kStoredThreadCount &&
         has("GlobalAllocatorBaseIndex") && As<uint32_t>(get("GlobalAllocatorBaseIndex")) == base &&
         has("FirstGlobalScratchpadAllocatorIndex") && As<uint32_t>(get("FirstGlobalScratchpadAllocatorIndex")) == base;
}

// The kind a step's behaviour matches, or nothing when it matches none.
std::optional<Statics> Classify(const Observation& o) {
  if (o.calls.empty() && o.written.empty()) return Statics::Empty;
  if (o.calls == "S" && o.written.size() == 1 && FetchedTheTable(o)) return Statics::AllocatorTable;
  // Two thread count calls and then one table request, in that order, with 11 data written: six
  // handles, four counts and indices, and the table pointer.
  if (o.calls == "TTS" && o.written.size() == std::size(kData) - 1 && FetchedTheTable(o) && WroteAllocatorStatics(o)) {
    return Statics::AllocatorStatics;
  }
  if (o.calls.empty() && o.written.size() == 1) {
    auto it = o.written.find("UpdateTransformsJob::k_MinusYtoZRotation");
    // Compared bit for bit, so a value that is merely close does not match.
    const uint32_t bits[4] = {0xBF3504F3u, 0, 0, 0x3F3504F3u};
    if (it != o.written.end() && std::memcmp(it->second.data(), bits, 16) == 0) return Statics::DecalConstant;
  }
  return std::nullopt;
}

TEST(Statics, EveryStepIsOneOfFourKindsInTheKnownCountsAsRegistered) {
  TestHost& host = TheHost();
  std::vector<std::pair<Variant, const char*>> variants = {{Variant::Sse2, "_x64_sse2"}};
  // AVX2 steps run only where the library reports support; elsewhere the test covers SSE2 alone.
  if (host.library.Avx2Supported()) variants.push_back({Variant::Avx2, "_avx2"});
  for (const auto& [variant, suffix] : variants) {
    // Counted afresh for each variant, so both must reach the same totals: 145 + 26 + 13 + 1 = 185
    // steps.
    std::map<Statics, int> counts;
    for (const auto& entry : host.library.Manifest()) {
      SCOPED_TRACE(entry.name + suffix);
      const RegistryRow* row = FindRow(entry.name);
      ASSERT_NE(row, nullptr);
      auto step = reinterpret_cast<StaticsStepFn>(host.library.Symbol("skarp.initialize.statics." + entry.id + suffix));
      ASSERT_NE(step, nullptr);
      const Observation observation = Observe(step);
      const auto kind = Classify(observation);
      ASSERT_TRUE(kind.has_value()) << "calls '" << observation.calls << "', writes " << observation.written.size()
                                    << " exported data";
      EXPECT_EQ(*kind, row->statics);
      ++counts[*kind];
    }
    EXPECT_EQ(counts[Statics::Empty], 145) << suffix;
    EXPECT_EQ(counts[Statics::AllocatorTable], 26) << suffix;
    EXPECT_EQ(counts[Statics::AllocatorStatics], 13) << suffix;
    EXPECT_EQ(counts[Statics::DecalConstant], 1) << suffix;
  }
  // The host's own statics are back in place for the rest of the process.
  EXPECT_EQ(*static_cast<TableEntry**>(host.library.Symbol("TableEntry::Ref")), host.functions.AllocatorTable());
  EXPECT_EQ(*static_cast<uint16_t*>(host.library.Symbol("AllocatorManager::MaxNumGlobalAllocators")), host::kThreadIndexCount);
}

}  // namespace
}  // namespace skarp::test
