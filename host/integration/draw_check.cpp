/*
 * Turns a finished request's commands back into a sorted list of drawn instances and computes the
 * same list a second way for comparison. DrawnInstances walks the direct and indirect commands,
 * finding each command's batch through BatchesOfCommands and each handle through a map from GPU
 * indices; ReferenceDrawnInstances starts from the draw instances and decodes the visibility, mesh
 * LOD and fade bytes itself. ReferenceSplitStatistics adds up per-split counters from the commands
 * and the list read back. Nothing here changes the result.
 */
#include "draw_check.h"

#include <algorithm>
#include <unordered_map>

namespace skarp::host {

CommandBatches BatchesOfCommands(const DrawSources& sources, const DrawResult& result) {
  CommandBatches owners{std::vector<int32_t>(result.directCommands.size(), -1),
                        std::vector<int32_t>(result.indirectCommands.size(), -1)};
  const UnsafeList<DrawRange>& ranges = *sources.drawRanges.list;
  for (int32_t r = 0; r < ranges.length; ++r) {
    const DrawRange& range = ranges.data[r];
    for (int32_t k = 0; k < range.drawCount; ++k) {
      const int32_t b = sources.drawBatchIndices[range.drawOffset + k];
      const int32_t n = result.batchBinCounts[b];
      // An indirect-capable range still went direct when the request reserved no indirect
      // commands, so both conditions decide which numbering its offsets belong to.
      const bool indirect = result.indirectBases.commandCount != 0 && range.key.indirectCapable != 0;
      std::vector<int32_t>& owner = indirect ? owners.indirect : owners.direct;
      for (int32_t j = 0; j < n; ++j) {
        // A batch has one command per bin, numbered in a row from its draw offset: offset 7 with 3
        // bins owns commands 7, 8 and 9. Commands that no batch claims keep -1.
        const size_t d = static_cast<size_t>(result.batchDrawOffsets[b] + j);
        if (d < owner.size()) owner[d] = b;
      }
    }
  }
  return owners;
}

namespace {

// GPU index -> handle over the handles the draw instances name. The low 24
// bits hold the GPU index whenever a fade byte replaced the top.
std::unordered_map<int32_t, InstanceHandle> HandlesByGpuIndex(const DrawSources& sources) {
  std::unordered_map<int32_t, InstanceHandle> handles;
  const UnsafeList<DrawInstance>& instances = *sources.drawInstances.list;
  for (int32_t i = 0; i < instances.length; ++i) {
    const InstanceHandle h = instances.data[i].instance;
    // A handle's low bit is its kind and the rest its index: handle 7 is index 3 of kind 1, so
    // with that kind's base at 100 its GPU index is 103. A handle named by several draw instances
    // just writes the same entry again.
    handles[((h >> 1) + sources.kindBaseIndices[h & 1]) & 0x00FFFFFF] = h;
  }
  return handles;
}

InstanceHandle HandleOf(const std::unordered_map<int32_t, InstanceHandle>& handles, int32_t word) {
  // An index that no draw instance accounts for gives -1, which matches no reference entry, as the
  // handles there index the culling arrays.
  const auto found = handles.find(word & 0x00FFFFFF);
  return found == handles.end() ? -1 : found->second;
}

}  // namespace

std::vector<DrawnInstance> DrawnInstances(const DrawSources& sources, const DrawResult& result) {
  const CommandBatches owners = BatchesOfCommands(sources, result);
  const auto handles = HandlesByGpuIndex(sources);
  std::vector<DrawnInstance> drawn;
  drawn.reserve(static_cast<size_t>(result.DrawnInstances()));
  for (size_t d = 0; d < result.directCommands.size(); ++d) {
    const DirectDrawCommand& command = result.directCommands[d];
    for (int32_t i = 0; i < command.visibleCount; ++i) {
      const int32_t word = result.directVisible[static_cast<size_t>(command.visibleOffset + i)];
      drawn.push_back({HandleOf(handles, word), owners.direct[d], command.flags, command.splitMask, word});
    }
  }
  for (size_t d = 0; d < result.indirectCommands.size(); ++d) {
    const IndirectDrawCommand& command = result.indirectCommands[d];
    const IndirectDrawArgs& args = result.indirectArgs[d];
    // firstVisible counts from the start of the shared buffer, while indirectVisible begins at
    // this request's slice.
    const int32_t first = args.firstVisible - result.indirectBases.firstVisible;
    // The count lies above the low three bits: 43 is 5 * 8 + 3, so five instances.
    for (int32_t i = 0; i < (args.countAndTopology >> 3); ++i) {
      const IndirectVisibleInstance& visible = result.indirectVisible[static_cast<size_t>(first + i)];
      drawn.push_back({HandleOf(handles, visible.gpuInstance), owners.indirect[d], command.flags, command.splitMask,
                       visible.gpuInstance});
    }
  }
  std::sort(drawn.begin(), drawn.end());
  return drawn;
}

std::vector<DrawnInstance> ReferenceDrawnInstances(const DrawSources& sources, const CullingTables& tables,
                                                   const DrawResult& result) {
  // Batch of each draw key, by the key's bytes (the padding bytes are zero).
  const UnsafeList<DrawBatch>& batches = *sources.drawBatches.list;
  const auto bytesOf = [](const DrawKey& key) { return std::string(reinterpret_cast<const char*>(&key), sizeof key); };
  std::unordered_map<std::string, int32_t> batchOfKey;
  for (int32_t b = 0; b < batches.length; ++b) batchOfKey.emplace(bytesOf(batches.data[b].key), b);
  std::vector<DrawnInstance> expected;
  const UnsafeList<DrawInstance>& instances = *sources.drawInstances.list;
  for (int32_t i = 0; i < instances.length; ++i) {
    const DrawInstance& drawInstance = instances.data[i];
    const auto found = batchOfKey.find(bytesOf(drawInstance.key));
    const int32_t batch = found == batchOfKey.end() ? 0 : found->second;
    const DrawBatch& B = batches.data[batch];
    const InstanceHandle h = drawInstance.instance;
    const uint8_t visibility = result.visibility[static_cast<size_t>(h)];
    if (visibility == 0) continue;
    const int32_t level = result.meshLods[static_cast<size_t>(h)] & 63;
    const int32_t lodByte = result.meshLods[static_cast<size_t>(h)];
    const bool crossFading = lodByte >= 64;
    const bool towardsFiner = lodByte < 128;  // direction bit clear
    bool otherSide = false;
    // A negative meshLod takes any level. Otherwise a fading instance is also drawn one level away
    // if the batch has flag 16: byte 66 is level 2 with bit 64 set, so LOD 1 draws it too, and
    // byte 194 adds LOD 3 instead. Bytes 128 to 191 add no level.
    if (B.key.meshLod >= 0 && level != B.key.meshLod) {
      if (!(B.key.drawFlags & 16) || !crossFading) continue;
      if (towardsFiner ? B.key.meshLod != level - 1 : (lodByte < 192 || B.key.meshLod != level + 1)) continue;
      otherSide = true;
    }
    const int32_t row = tables.instances.instanceIndices.data[h];
    const bool mirrored = (tables.instances.flippedBits.words.data[row >> 6] >> (row & 63)) & 1;
    // Flags and split mask as a renderer reads them.
    int32_t flags = (B.key.drawFlags & ~16) | (mirrored ? 1 : 0);
    int32_t rest = visibility;
    // Cross-fade takes the lowest visibility bit and motion the next, so the shifts must keep this
    // order. With both on, byte 11 (binary 1011) sets flag 16, then flag 2 if the motion mode is 1
    // or 2, and leaves split mask 2.
    if (result.crossFadeBit) {
      flags |= (rest & 1) << 4;
      rest >>= 1;
    }
    if (result.motionBit) {
      if ((rest & 1) && (B.key.range.motionMode == 1 || B.key.range.motionMode == 2)) flags |= 2;
      rest >>= 1;
    }
    int32_t word = (h >> 1) + sources.kindBaseIndices[h & 1];
    const uint8_t fade = result.crossFades[static_cast<size_t>(h)];
    if (fade != 255) {
      // The bytes of the two sides add up to 256, so they are opposite as signed bytes: fade 27
      // gives 156 on the instance's own level and 100 on the other. Fade 255 leaves the word
      // whole.
      const int32_t top = otherSide ? (127 - fade) & 255 : (fade + 129) & 255;
      word = static_cast<int32_t>((static_cast<uint32_t>(word) & 0x00FFFFFFu) | (static_cast<uint32_t>(top) << 24));
    }
    expected.push_back({h, batch, flags, rest, word});
  }
  std::sort(expected.begin(), expected.end());
  return expected;
}

namespace {

// Triangles, quads (two triangles each), lines, a line strip, points.
uint32_t PrimitivesPerInstance(const DrawBatch& batch) {
  const int32_t c = batch.indexCount;
  switch (batch.topology) {
    case 0: return static_cast<uint32_t>(c / 3);
    // 10 indices make 2 whole quads, so 4 triangles; leftover indices are dropped.
    case 2: return static_cast<uint32_t>((c / 4) * 2);
    case 3: return static_cast<uint32_t>(c / 2);
    case 4: return static_cast<uint32_t>(std::max(c - 1, 0));
    case 5: return static_cast<uint32_t>(c);
    default: return 0;
  }
}

}  // namespace

std::vector<SplitStatistics> ReferenceSplitStatistics(const DrawSources& sources, const DrawResult& result,
                                                      const std::vector<DrawnInstance>& drawn) {
  const int32_t splits = std::min(result.splitCount, 8);  // the split bits of a visibility byte
  // Unsigned, so that overflow wraps instead of being undefined.
  std::vector<uint32_t> draws(static_cast<size_t>(splits)), instances(draws), primitives(draws);
  const auto eachSplit = [&](int32_t mask, auto add) {
    for (int32_t s = 0; s < splits; ++s) {
      if (mask >> s & 1) add(static_cast<size_t>(s));
    }
  };
  const UnsafeList<DrawBatch>& batches = *sources.drawBatches.list;
  for (const DrawnInstance& d : drawn) {
    eachSplit(d.splitMask, [&](size_t s) {
      instances[s] += 1;
      primitives[s] += PrimitivesPerInstance(batches.data[d.batch]);
    });
  }
  for (const auto& c : result.directCommands) eachSplit(c.splitMask, [&](size_t s) { draws[s] += 1; });
  for (const auto& c : result.indirectCommands) eachSplit(c.splitMask, [&](size_t s) { draws[s] += 1; });
  // Sized for every split of the request; those past the eighth stay zero.
  std::vector<SplitStatistics> stats(static_cast<size_t>(result.splitCount), SplitStatistics{});
  for (size_t s = 0; s < draws.size(); ++s) {
    stats[s].draws = static_cast<int32_t>(draws[s]);
    stats[s].instances = static_cast<int32_t>(instances[s]);
    stats[s].primitives = static_cast<int32_t>(primitives[s]);
  }
  return stats;
}

}  // namespace skarp::host
