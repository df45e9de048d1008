// The library as a whole: manifest, initialisation, dispatch, binding
// lists, exported data, imports and the purity of the SSE2 variant.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cpu_features.h"
#include "registry_rows.h"
#include "test_support.h"

namespace skarp::test {
namespace {

// Returns whatever the command wrote to standard output. A pipe that cannot be opened gives an
// empty string, and the status from pclose is dropped, so a caller learns of a missing tool from
// the absence of text it expects.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

const std::string kLibrary = SKARP_BINARY_DIR "/libskarp.so";

// name -> kind, in the library's fixed job order.
std::vector<std::pair<std::string, std::string>> ReferenceEntries() {
  std::ifstream in(SKARP_SOURCE_DIR "/../shared/job-entries.tsv");
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return entries;
}

TEST(Manifest, NamesKindsAndOrderMatchTheEntryList) {
  const auto reference = ReferenceEntries();
  if (reference.empty()) GTEST_SKIP() << "job-entries.tsv not found beside the checkout";
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < reference.size(); ++i) position[reference[i].first] = i;
  const std::regex hex32("[0-9a-f]{32}");
  std::set<std::string> ids;
  // Holds the reference index of the entry before. It starts at -1 so that index 0 passes the
  // strict comparison. The manifest may leave out reference entries but must keep their order:
  // indices 0, 2, 5 pass, while 0, 5, 2 fails at the 2.
  long previous = -1;
  for (const auto& entry : TheHost().library.Manifest()) {
    // Must stop the test here, because the operator[] below would insert an unknown name with
    // index 0 and compare it with the wrong entry.
    ASSERT_TRUE(position.count(entry.name)) << entry.name;
    const size_t at = position[entry.name];
    EXPECT_EQ(entry.kind, reference[at].second) << entry.name;
    EXPECT_GT(static_cast<long>(at), previous) << entry.name << " is out of order";
    previous = static_cast<long>(at);
    EXPECT_TRUE(std::regex_match(entry.id, hex32)) << entry.id;
    EXPECT_TRUE(ids.insert(entry.id).second) << "duplicate id " << entry.id;
  }
}

TEST(Manifest, EveryEntryExportsItsVariantsAndSteps) {
  TestHost& host = TheHost();
  for (const auto& entry : host.library.Manifest()) {
    for (const char* suffix : {"", "_x64_sse2", "_avx2"}) EXPECT_TRUE(host.library.Symbol(entry.id + suffix)) << entry.name << suffix;
    for (const char* suffix : {"_x64_sse2", "_avx2"}) {
      EXPECT_TRUE(host.library.Symbol("skarp.initialize.externals." + entry.id + suffix)) << entry.name;
      EXPECT_TRUE(host.library.Symbol("skarp.initialize.statics." + entry.id + suffix)) << entry.name;
    }
  }
}

// The private dispatch slots, read through the library's symbol table.
std::map<std::string, void**> DispatchSlots() {
  Dl_info info;
  // dladdr finds the load address of the library from one exported function. nm prints addresses
  // relative to the start of the shared object, so base plus printed address is where a slot lives
  // in this process.
  dladdr(TheHost().library.Symbol("skarp.initialize"), &info);
  const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  std::map<std::string, void**> slots;
  // Reads the full symbol table, not the dynamic one, since the slots are not exported. Undefined
  // symbols must be left out: nm prints them without an address, which would shift the three-token
  // reading below.
  std::istringstream symbols(RunCommand("nm --defined-only " + kLibrary));
  std::string address, type, name;
  while (symbols >> address >> type >> name) {
    if (name.rfind("skarp_dispatch_", 0) == 0) {
      // Fifteen is the length of the prefix, so skarp_dispatch_ab12 is stored under ab12.
      slots[name.substr(15)] = reinterpret_cast<void**>(base + std::stoull(address, nullptr, 16));
    }
  }
  return slots;
}

std::vector<std::string> ExportedDataNames() {
  std::vector<std::string> names;
  std::istringstream symbols(RunCommand("nm -D --defined-only " + kLibrary));
  std::string address, type, name;
  while (symbols >> address >> type >> name) {
    if (type == "B" || type == "D") names.push_back(name);
  }
  return names;
}

TEST(Initialize, EveryDispatchSlotPointsAtTheChosenVariant) {
  TestHost& host = TheHost();
  const auto slots = DispatchSlots();
  ASSERT_EQ(slots.size(), host.library.Manifest().size());
  const char* suffix = host.library.SelectedVariant() == Variant::Avx2 ? "_avx2" : "_x64_sse2";
  // Maps the address of each entry's selected variant to its name, so the pointer stored in a slot
  // can be looked up directly. A slot that holds an address of the other variant is not found.
  std::map<void*, std::string> chosen;
  for (const auto& entry : host.library.Manifest()) chosen[host.library.Symbol(entry.id + suffix)] = entry.name;
  for (const auto& [identifier, slot] : slots) EXPECT_TRUE(chosen.count(*slot)) << identifier;
}

TEST(Initialize, SecondCallLeavesEverySlotAndStaticUnchanged) {
  TestHost& host = TheHost();
  const auto slots = DispatchSlots();
  const auto dataNames = ExportedDataNames();
  // Copies raw bytes in a fixed order, slots by map order and then statics by listing order, so
  // two snapshots can be compared as whole vectors. The slots are read through their live
  // addresses, which stay the same across calls.
  auto snapshot = [&] {
    std::vector<std::vector<uint8_t>> values;
    for (const auto& [name, slot] : slots) values.emplace_back((uint8_t*)slot, (uint8_t*)slot + sizeof(void*));
    for (const auto& name : dataNames) {
      auto* p = static_cast<uint8_t*>(host.library.Symbol(name));
      values.emplace_back(p, p + 8);
    }
    return values;
  };
  const auto before = snapshot();
  host.library.Initialize(&host::HostFunctions::Lookup);
  EXPECT_EQ(snapshot(), before);
}

TEST(Initialize, AllocatorStaticsAndTable) {
  TestHost& host = TheHost();
  const std::pair<const char*, uint32_t> handles[] = {{"Invalid", 0}, {"None", 1}, {"Temp", 2},
                                                      {"TempJob", 3}, {"Persistent", 4}, {"AudioKernel", 5}};
  for (const auto& [name, value] : handles) {
    EXPECT_EQ(*static_cast<uint32_t*>(host.library.Symbol(std::string("AllocatorManager::") + name)), value) << name;
  }
  EXPECT_EQ(*static_cast<uint16_t*>(host.library.Symbol("AllocatorManager::MaxNumGlobalAllocators")), host::kThreadIndexCount);
  EXPECT_EQ(*static_cast<uint16_t*>(host.library.Symbol("AllocatorManager::NumGlobalScratchAllocators")), host::kThreadIndexCount);
  EXPECT_EQ(*static_cast<uint32_t*>(host.library.Symbol("AllocatorManager::GlobalAllocatorBaseIndex")), 32768u - host::kThreadIndexCount);
  EXPECT_EQ(*static_cast<uint32_t*>(host.library.Symbol("AllocatorManager::FirstGlobalScratchpadAllocatorIndex")),
            32768u - host::kThreadIndexCount);
  EXPECT_EQ(*static_cast<TableEntry**>(host.library.Symbol("TableEntry::Ref")), host.functions.AllocatorTable());
}

TEST(ExportedData, ConstantsHoldTheirValues) {
  TestHost& host = TheHost();
  EXPECT_EQ(*static_cast<uint32_t*>(host.library.Symbol("DecalDrawSystem::MaxBatchSize")), 250u);
  for (const char* name : {"InstanceHandle::Invalid", "SharedInstanceHandle::Invalid", "GPUInstanceIndex::Invalid"}) {
    EXPECT_EQ(*static_cast<uint32_t*>(host.library.Symbol(name)), 0xFFFFFFFFu) << name;
  }
  const float identity[4] = {0, 0, 0, 1}, zero[4] = {};
  // Compares bytes, not float values, so a -0.0 in the library would fail although it equals 0.0.
  // The quaternion is stored x, y, z, w, and float3 is compared over 12 bytes because it has three
  // components.
  EXPECT_EQ(std::memcmp(host.library.Symbol("quaternion::identity"), identity, 16), 0);
  EXPECT_EQ(std::memcmp(host.library.Symbol("float3::zero"), zero, 12), 0);
  EXPECT_EQ(std::memcmp(host.library.Symbol("float4::zero"), zero, 16), 0);

  // Mirrors the layout of the exported array symbols: a pointer, then a 64-bit element count, 16
  // bytes together. The elements follow at once, which is why the pointer must equal the header's
  // address plus one header.
  struct ArrayReference {
    const void* data;
    int64_t count;
  };
  const auto* points = static_cast<ArrayReference*>(host.library.Symbol("TilingJob::k_CubePoints"));
  ASSERT_EQ(points->count, 8);
  EXPECT_EQ(points->data, points + 1);
  const auto* corners = static_cast<const float*>(points->data);
  for (int n = 0; n < 8; ++n) {
    // The corner number encodes its position: bit 2 gives x, bit 1 y and bit 0 z, with a set bit
    // meaning +1. Corner 5, binary 101, is (1, -1, 1).
    EXPECT_EQ(corners[3 * n + 0], (n & 4) ? 1.0f : -1.0f);
    EXPECT_EQ(corners[3 * n + 1], (n & 2) ? 1.0f : -1.0f);
    EXPECT_EQ(corners[3 * n + 2], (n & 1) ? 1.0f : -1.0f);
  }
  const auto* lines = static_cast<ArrayReference*>(host.library.Symbol("TilingJob::k_CubeLineIndices"));
  ASSERT_EQ(lines->count, 4);
  EXPECT_EQ(lines->data, lines + 1);
  // Each row names a corner and then its three neighbours. The leading corners 0, 3, 5 and 6 have
  // an even number of set bits, so no two of them share an edge and each edge has exactly one of
  // them as an end; 4 times 3 gives the 12 edges.
  const int32_t expected[16] = {0, 4, 2, 1, 3, 7, 1, 2, 5, 1, 7, 4, 6, 2, 4, 7};
  EXPECT_EQ(std::memcmp(lines->data, expected, sizeof expected), 0);
  // Every edge of the cube (corners differing in one bit) appears exactly once.
  std::set<std::pair<int, int>> edges;
  for (int row = 0; row < 4; ++row) {
    for (int k = 1; k < 4; ++k) {
      const int a = expected[4 * row], b = expected[4 * row + k];
      // Neighbouring corners differ in one coordinate and so in one bit: 3 and 7 give 3 ^ 7 = 4.
      // Ordering the pair makes an edge compare equal from either end, so a repeat is refused by
      // the set.
      EXPECT_EQ(__builtin_popcount(a ^ b), 1);
      EXPECT_TRUE(edges.insert({std::min(a, b), std::max(a, b)}).second);
    }
  }
  EXPECT_EQ(edges.size(), 12u);
}

TEST(ExportedData, MessagesAreStringSymbols) {
  std::istringstream symbols(RunCommand("nm -D --defined-only " + kLibrary));
  std::string address, type, name;
  std::set<std::string> strings;
  while (symbols >> address >> type >> name) {
    if (name.rfind("skarp.string.", 0) == 0) strings.insert(static_cast<const char*>(TheHost().library.Symbol(name)));
  }
  EXPECT_TRUE(strings.count("System.InvalidOperationException"));
  EXPECT_TRUE(strings.count("UnsafeQueue has yet to be created or has been destroyed!"));
  EXPECT_TRUE(strings.count("Quarn.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange"));
  EXPECT_TRUE(strings.count("skarp_abort"));
}

// --- binding steps ----------------------------------------------------------

std::vector<std::string>* g_recordedLookups = nullptr;
// Notes the name and then forwards to the real lookup, so a binding step run by the test still
// stores working pointers for later tests. The list travels through a global because a plain
// function carries no state; it must be set before any step runs.
void* RecordingLookup(const char* name) {
  g_recordedLookups->push_back(name);
  return host::HostFunctions::Lookup(name);
}

TEST(Binding, ListsAreTheKnownCombinationsInTheirCounts) {
  const std::string A = "skarp_abort", R = "Quarn.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange",
                    T = "Quarn.Jobs.LowLevel.Unsafe.JobsUtility::get_ThreadIndexCount",
                    F = "Quarn.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked",
                    M = "Quarn.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked",
                    S = "Quarn.Skarp.LowLevel.SkarpCompilerService::GetOrCreateSharedMemory",
                    L = "Quarn.Skarp.LowLevel.SkarpCompilerService::RuntimeLog",
                    C = "QuarnEngine.Rendering.GPUDrivenProcessor::ClassifyMaterialsImpl_Injected",
                    O = "QuarnEngine.Rendering.BatchRendererGroup::OcclusionTestAABB_Injected",
                    Q = "QuarnEngine.Matrix4x4::GetRotation_Injected",
                    P = "QuarnEngine.LightProbesQuery::CalculateInterpolatedLightAndOcclusionProbes",
                    U = "Quarn.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc";
  const std::vector<std::string> transforms = {A,
                                               R,
                                               "QuarnEngine.Jobs.TransformAccessArray::GetSortedToUserIndex",
                                               "QuarnEngine.Jobs.TransformAccessArray::GetSortedTransformAccess",
                                               "QuarnEngine.Jobs.TransformAccess::GetPosition",
                                               "QuarnEngine.Jobs.TransformAccess::GetRotation",
                                               "QuarnEngine.Jobs.TransformAccess::GetLocalScale",
                                               "QuarnEngine.Jobs.TransformAccess::GetLocalToWorldMatrix"};
  // Keys are ordered lists, so the same names in another order count as an unknown combination.
  // The counts add up to 185: 75 + 31 + 25 + 22 + 11 + 5 + 4 + 2 = 175, plus ten combinations used
  // once.
  const std::map<std::vector<std::string>, int> expected = {
      {{R}, 75},
      {{A, R}, 31},
      {{}, 25},
      {{A, F, M, S}, 22},
      {{A, T, F, M, S}, 11},
      {{A}, 5},
      {{A, R, T, F, M, S}, 4},
      {{A, R, T}, 2},
      {{A, T, F, M, S, L}, 1},
      {{A, T, F, M, S, C}, 1},
      {{A, R, O}, 1},
      {transforms, 1},
      {{A, R, Q}, 1},
      {{A, R, F, M, Q}, 1},
      {{A, R, P}, 1},
      {{A, R, F, M}, 1},
      {{A, F, M}, 1},
      {{A, U}, 1},
  };
  TestHost& host = TheHost();
  std::map<std::vector<std::string>, int> counts;
  for (const auto& entry : host.library.Manifest()) {
    std::vector<std::string> lists[2];
    for (int v = 0; v < 2; ++v) {
      std::vector<std::string> names;
      g_recordedLookups = &names;
      const std::string step = "skarp.initialize.externals." + entry.id + (v ? "_avx2" : "_x64_sse2");
      reinterpret_cast<BindingStepFn>(host.library.Symbol(step))(&RecordingLookup);
      g_recordedLookups = nullptr;
      lists[v] = names;
    }
    EXPECT_EQ(lists[0], lists[1]) << entry.name << ": the variants bind different lists";
    const RegistryRow* row = FindRow(entry.name);
    ASSERT_NE(row, nullptr) << entry.name;
    EXPECT_EQ(lists[0], BindingNames(row->binding)) << entry.name << " binds other names than its registry row";
    EXPECT_TRUE(expected.count(lists[0])) << entry.name << " binds an unknown combination";
    ++counts[lists[0]];
  }
  // A library with fewer entries can still be checked: each combination may then occur less often
  // but not more. Reading counts with operator[] gives 0 for a combination that no entry used.
  const bool complete = host.library.Manifest().size() == 185;
  for (const auto& [list, count] : expected) {
    if (complete) EXPECT_EQ(counts[list], count) << "combination of " << list.size() << " names";
    else EXPECT_LE(counts[list], count) << "combination of " << list.size() << " names";
  }
}

// --- processor features -----------------------------------------------------

TEST(FeatureLevel, ReducesRawProcessorWords) {
  using cpu::CpuidWords;
  // leaf 1 ECX: SSE3 0, FMA 12, SSE4.1 19, SSE4.2 20, POPCNT 23, OSXSAVE 27, AVX 28, F16C 29; EDX: SSE2 26.
  const uint32_t sse2 = 1u << 26;
  const uint32_t sse42Class = (1u << 0) | (1u << 19) | (1u << 20) | (1u << 23);
  const uint32_t avxBits = (1u << 27) | (1u << 28);
  const uint32_t everything = sse42Class | avxBits | (1u << 12) | (1u << 29);
  const uint32_t avx2 = 1u << 5;
  struct Case {
    const char* what;
    // The five words are the highest standard leaf, leaf 1 ECX, leaf 1 EDX, leaf 7 EBX and XCR0.
    CpuidWords words;
    int level;
  };
  // In XCR0, bit 1 is SSE state and bit 2 AVX state, and levels 5 and 6 need both: 0x7 has them,
  // 0x3 lacks AVX and 0x5 lacks SSE. With a highest leaf of 6 the leaf 7 word does not count, so
  // its AVX2 bit is ignored and level 5 remains.
  const Case cases[] = {
      {"a modern processor", {13, everything, sse2, avx2, 0x7}, 6},
      {"XCR0 without AVX state", {13, everything, sse2, avx2, 0x3}, 4},
      {"XCR0 without SSE state", {13, everything, sse2, avx2, 0x5}, 4},
      {"no OSXSAVE", {13, everything & ~(1u << 27), sse2, avx2, 0x7}, 4},
      {"AVX2 without FMA", {13, everything & ~(1u << 12), sse2, avx2, 0x7}, 5},
      {"AVX2 without F16C", {13, everything & ~(1u << 29), sse2, avx2, 0x7}, 5},
      {"AVX without AVX2", {13, everything, sse2, 0, 0x7}, 5},
      {"AVX2 bit but highest leaf 6", {6, everything, sse2, avx2, 0x7}, 5},
      {"no standard leaves", {0, everything, sse2, avx2, 0x7}, 0},
      {"SSE4.1 without POPCNT", {1, (1u << 0) | (1u << 19), sse2, 0, 0}, 3},
      {"SSE3 only", {1, 1u << 0, sse2, 0, 0}, 2},
      {"SSE2 only", {1, 0, sse2, 0, 0}, 1},
      {"nothing", {1, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpu::FeatureLevel(cpu::FeatureWord(c.words)), c.level) << c.what;
  }
}

// --- binary properties ------------------------------------------------------

TEST(Binary, ImportsOnlySleefAndLibc) {
  if (SKARP_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are imported in sanitizer builds";
  const std::string dynamic = RunCommand("readelf -d " + kLibrary);
  // Without this check an absent readelf would give empty output, no NEEDED lines and a test that
  // passes without looking at anything.
  ASSERT_NE(dynamic.find("Dynamic section"), std::string::npos) << "readelf not available";
  std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (auto it = std::sregex_iterator(dynamic.begin(), dynamic.end(), needed); it != std::sregex_iterator(); ++it) {
    const std::string library = (*it)[1];
    EXPECT_TRUE(library == "libsleef.so.3" || library == "libc.so.6") << "imports " << library;
  }
}

// Follows every direct call and jump from the SSE2 variant entries through
// the disassembly and fails on any VEX or EVEX encoded instruction.
TEST(Binary, Sse2VariantReachesNoVexOrEvexCode) {
  // An x86 instruction has at most 15 bytes, so this width keeps each one on a single line. A
  // wrapped tail would otherwise be parsed as an instruction of its own, and a stray C5 in it
  // could look like a VEX prefix.
  const std::string listing = RunCommand("objdump -d --insn-width=15 " + kLibrary);
  ASSERT_NE(listing.find("Disassembly of section .text"), std::string::npos) << "objdump not available";
  struct Instruction {
    uint64_t address;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  struct Function {
    std::string name;
    std::vector<Instruction> code;
  };
  std::map<uint64_t, Function> functions;  // by start address
  std::istringstream lines(listing);
  std::regex header(R"(^([0-9a-f]+) <(.+)>:$)");
  std::regex instruction(R"(^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$)");
  // Points into the map; a std::map never moves its nodes, so this and the pointers in the
  // worklist stay valid as functions are added.
  Function* current = nullptr;
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      current = &functions[std::stoull(m[1], nullptr, 16)];
      current->name = m[2];
    } else if (current && std::regex_match(line, m, instruction)) {
      Instruction insn{std::stoull(m[1], nullptr, 16), {}, m[3]};
      std::istringstream bytes(m[2]);
      std::string byte;
      while (bytes >> byte) insn.bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
      current->code.push_back(insn);
    }
  }
  ASSERT_FALSE(functions.empty());
  // Finds the function with the greatest start address not above the given one, so a jump into a
  // body resolves to its owner: with starts 0x100 and 0x200, 0x180 gives the first. Below the
  // first start it gives null.
  auto functionAt = [&](uint64_t address) -> const Function* {
    auto it = functions.upper_bound(address);
    if (it == functions.begin()) return nullptr;
    --it;
    return &it->second;
  };
  // Skips legacy prefixes and judges the first byte after them. 66 0F EF C0 (pxor) stops at 0F and
  // passes; C5 F8 77 (vzeroupper) is caught at C5.
  auto isVexOrEvex = [](const Instruction& insn) {
    size_t i = 0;
    while (i < insn.bytes.size()) {
      const uint8_t b = insn.bytes[i];
      const bool legacyPrefix = b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E ||
                                b == 0x3E || b == 0x26 || b == 0x36 || b == 0x64 || b == 0x65;
      if (!legacyPrefix) break;
      ++i;
    }
    if (i < insn.bytes.size() && (insn.bytes[i] & 0xF0) == 0x40) return false;  // REX: legacy encoding
    return i < insn.bytes.size() && (insn.bytes[i] == 0xC4 || insn.bytes[i] == 0xC5 || insn.bytes[i] == 0x62);
  };
  std::regex target(R"((?:call|jmp|j[a-z]+)\s+([0-9a-f]+) <)");
  std::vector<const Function*> work;
  std::set<const Function*> seen;
  for (const auto& [address, function] : functions) {
    // The suffix has 9 characters. Initialisation steps end in it too, so they are excluded;
    // otherwise the count below would exceed one root per manifest entry.
    if (function.name.size() > 9 && function.name.compare(function.name.size() - 9, 9, "_x64_sse2") == 0 &&
        function.name.rfind("skarp.initialize", 0) != 0) {
      work.push_back(&function);
      seen.insert(&function);
    }
  }
  EXPECT_EQ(work.size(), TheHost().library.Manifest().size());
  while (!work.empty()) {
    const Function* function = work.back();
    work.pop_back();
    for (const Instruction& insn : function->code) {
      EXPECT_FALSE(isVexOrEvex(insn)) << function->name << ": " << insn.text;
      EXPECT_EQ(insn.text.find("%ymm"), std::string::npos) << function->name << ": " << insn.text;
      EXPECT_EQ(insn.text.find("%zmm"), std::string::npos) << function->name << ": " << insn.text;
      std::smatch m;
      if (std::regex_search(insn.text, m, target)) {
        const Function* callee = functionAt(std::stoull(m[1], nullptr, 16));
        // A function enters the worklist once, so recursion and loops between functions end. Local
        // jumps resolve to the function itself, which is already in the set.
        if (callee && seen.insert(callee).second) work.push_back(callee);
      }
    }
  }
}

}  // namespace
}  // namespace skarp::test
