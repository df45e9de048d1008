/*
 * Builds the list of differential rows, pairing entries with a function that makes input from a
 * seed, runs the entry under a given variant and returns the bytes it wrote. Running a row twice
 * with one seed and different variants gives two outputs that can be compared byte for byte. Data
 * and work split are drawn from the same generator, so the order of draws is part of a row's
 * input. BuildRows joins the groups and Rows keeps the result for the whole program. SetWorkers
 * can replace the drawn thread counts, and CoveredElsewhere gives reasons for entries that are
 * checked by other tests.
 */
#include "variant_diff_support.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "integration/decal_system.h"
#include "integration/light_tiling.h"
#include "testing/tiling_oracle.h"
#include "integration/mesh_conversions.h"
#include "skarp/containers.h"
#include "skarp/frame_jobs.h"
#include "skarp/hashing.h"
#include "skarp/meshconvert.h"
#include "skarp/queries.h"
#include "skarp/sorting.h"
#include "integration/radix_sort_passes.h"
#include "integration/transform_scene.h"

namespace skarp::test::diff {

namespace lighting = host::tiling_oracle;
namespace {

using lighting::Random;
namespace hl = host::lighting;

// Copies the elements, not the vector object. For vector arguments this overload is more
// specialized than the one below and is chosen, which matters because the other would copy the
// vector's internal pointers.
template <class T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}
// For single plain values such as hashes or counts. The whole object representation is copied, so
// the type should have no padding with undefined contents.
template <class T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Takes the low eight bits of one draw per byte, so a request for n bytes advances the generator
// by n steps, which also shifts whatever is drawn afterwards.
std::vector<uint8_t> RandomBytes(Random& random, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(random.Next());
  return bytes;
}

// Requires lo <= hi: with hi one below lo the modulus would be zero. For the range 0 to 3 a draw
// of 10 gives 10 % 4 = 2.
int32_t Between(Random& random, int32_t lo, int32_t hi) {  // inclusive
  return lo + static_cast<int32_t>(random.Next() % static_cast<uint64_t>(hi - lo + 1));
}

// Work split drawn from the seed: both variants see the same ranges.
host::ParallelOptions Split(Random& random) {
  // The thread count is drawn even when a fixed worker count replaces it. The generator therefore
  // advances equally in both cases, and the batch size and later values stay the same for a given
  // seed.
  return {.threads = Workers(Between(random, 1, 4)), .batch = Between(random, 1, 97), .emptyRanges = Between(random, 0, 2)};
}

// Reinterprets the entry's address as a job function, so it may be used only for entries that have
// the job signature. Entries called directly go through their typed Function instead.
JobFn Job(host::EntryHandle entry, Variant variant) { return reinterpret_cast<JobFn>(entry.Address(variant)); }

// Draws the split at the moment of the call, after the data has been drawn. A failure is reported
// with the entry's name, but the row carries on and still returns its output.
void Parallel(TestHost& host, host::EntryHandle entry, Variant variant, void* data, int32_t count, Random& random) {
  EXPECT_TRUE(host.jobs.RunParallel(Job(entry, variant), data, count, Split(random))) << entry.Name();
}

// For jobs that run once over their whole data; nothing is drawn, so the generator is left where
// it was.
void Single(TestHost& host, host::EntryHandle entry, Variant variant, void* data) {
  EXPECT_TRUE(host.jobs.RunSingle(Job(entry, variant), data)) << entry.Name();
}

// Floats of every magnitude and sign, with zeros, infinities and NaNs now and then.
uint32_t RandomFloatBits(Random& random) {
  // The low four bits choose the case, while sign and payload come from bit 8 upward. Had they
  // shared bits, a case would always come with the same sign.
  const uint64_t r = random.Next();
  switch (r % 16) {
    // Positive or negative zero, depending on bit 8.
    case 0: return 0x80000000u * ((r >> 8) & 1);
    // Positive or negative infinity.
    case 1: return 0x7F800000u | (0x80000000u * ((r >> 8) & 1));
    // A quiet NaN with a random 22-bit payload. A conversion that handles payload bits differently
    // in one variant becomes visible in the output bytes.
    case 2: return 0x7FC00000u | static_cast<uint32_t>((r >> 8) & 0x3FFFFF);
    default: {
      // The other 13 of 16 draws are ordinary numbers between -4 and 4.
      float f = static_cast<float>(random.Uniform(-4, 4));
      uint32_t u;
      std::memcpy(&u, &f, 4);
      return u;
    }
  }
}

// The count is in floats and the result is four times as many bytes. The bits are copied as
// integers, so NaN payloads reach the buffer unchanged.
std::vector<uint8_t> RandomFloats(Random& random, size_t count) {
  std::vector<uint8_t> bytes(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t u = RandomFloatBits(random);
    std::memcpy(bytes.data() + 4 * i, &u, 4);
  }
  return bytes;
}

// --- mesh data conversion ------------------------------------------------------

void AddVertexConversions(std::vector<Row>& rows) {
  // The description is captured by value, because the row's function runs long after this loop
  // variable is gone.
  for (const host::VertexConversion& conversion : host::VertexConversions()) {
    rows.push_back({conversion.entry, [conversion](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      const int32_t count = Between(random, 1, 300);
                      const int inBytes = host::InputElementBytes(conversion), outBytes = host::OutputElementBytes(conversion);
                      // Layouts without a stride field are packed tightly. The others get 0, 4, 8
                      // or 12 bytes of padding after an element, which keeps four-byte components
                      // aligned.
                      const int64_t inStride = host::HasInputStride(conversion.layout) ? inBytes + 4 * Between(random, 0, 3) : inBytes;
                      const int64_t outStride =
                          host::HasOutputStride(conversion.layout) ? outBytes + 4 * Between(random, 0, 3) : outBytes;
                      // Both branches give four bytes more than the elements need. With 10
                      // elements and a stride of 12, the float branch makes 120 / 4 + 1 = 31
                      // floats, or 124 bytes.
                      std::vector<uint8_t> input = conversion.component == host::ComponentType::Float
                                                       ? RandomFloats(random, count * inStride / 4 + 1)
                                                       : RandomBytes(random, count * inStride + 4);
                      // The pattern fills the gaps between elements and 16 bytes past the end. The
                      // whole buffer is returned, so a write outside the elements by only one
                      // variant counts as a difference.
                      std::vector<uint8_t> output(count * outStride + 16, 0xA5);
                      host::VertexJobData data =
                          host::MakeVertexJobData(conversion.layout, input.data(), inStride, output.data(), outStride);
                      // The count is in vertices; strides and component sizes are already part of
                      // the job data.
                      Parallel(host, entry, variant, data.bytes, count, random);
                      return Outputs{output};
                    }});
  }
}

using Remap = host::IndexRemap;


// Three groups that differ in how they use buffers: remaps read one buffer and write another,
// generators only write, and the in-place jobs read and write the same one.
void AddIndexConversions(std::vector<Row>& rows) {
  for (const Remap& remap : host::IndexRemaps()) {
    rows.push_back({remap.entry, [remap](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      // An item is one group of indices, not one index: it consumes remap.inputs
                      // source indices and produces remap.outputs of them, which is why both
                      // buffer sizes multiply by these counts.
                      const int32_t items = Between(random, 1, 400);
                      std::vector<uint8_t> input = RandomBytes(random, items * remap.inputs * remap.inSize);
                      std::vector<uint8_t> output(items * remap.outputs * remap.outSize + 16, 0xA5);
                      // Any 32-bit value, so large offsets are covered as well as small ones.
                      const uint32_t offset = static_cast<uint32_t>(random.Next());
                      host::IndexRemapJobData data =
                          host::MakeIndexRemapJobData(remap, input.data(), output.data(), offset);
                      Parallel(host, entry, variant, data.data(), items, random);
                      return Outputs{output};
                    }});
  }
  // The number is the size of one index in bytes. The lambda needs it to size the output buffer,
  // since the entry handle does not tell it.
  const std::pair<host::EntryHandle, int> kGenerators[] = {
      {entries::GenerateSequentialIndicesUInt16Job, 2},       {entries::GenerateSequentialIndicesUInt32Job, 4},
      {entries::GenerateReversedTriangleIndicesUInt16Job, 2}, {entries::GenerateReversedTriangleIndicesUInt32Job, 4},
      {entries::GenerateStripTriangleIndicesUInt16Job, 2},    {entries::GenerateStripTriangleIndicesUInt32Job, 4},
      {entries::GenerateFanTriangleIndicesUInt16Job, 2},      {entries::GenerateFanTriangleIndicesUInt32Job, 4}};
  for (const auto& [job, size] : kGenerators) {
    {
      rows.push_back({job, [size](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                        Random random(seed);
                        const int32_t count = Between(random, 1, 3000);
                        std::vector<uint8_t> output(count * size + 16, 0xA5);
                        // The length counts indices, while the buffer behind it is in bytes: 100
                        // indices of two bytes need 200 bytes, and the 16 beyond them are not part
                        // of the view.
                        GeneratedIndicesJobData data{{output.data(), count, {}}};
                        Parallel(host, entry, variant, &data, count, random);
                        return Outputs{output};
                      }});
    }
  }
  // Again paired with the index size in bytes. These jobs get one buffer and are run once, without
  // a split.
  const std::pair<host::EntryHandle, int> kInPlace[] = {
      {entries::StripToTrianglesInPlaceUInt16Job, 2}, {entries::StripToTrianglesInPlaceUInt32Job, 4},
      {entries::FanToTrianglesInPlaceUInt16Job, 2},   {entries::FanToTrianglesInPlaceUInt32Job, 4}};
  for (const auto& [job, size] : kInPlace) {
    {
      rows.push_back({job, [size = size](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                        Random random(seed);
                        // Zero slots are allowed, so the empty buffer is covered; the data pointer
                        // is still valid because of the 16 extra bytes.
                        const int32_t slots = Between(random, 0, 400);
                        std::vector<uint8_t> buffer = RandomBytes(random, slots * size + 16);
                        InPlaceIndicesJobData data{{buffer.data(), slots, {}}};
                        Single(host, entry, variant, &data);
                        // Returns the extra bytes at the end as well. They hold random values from
                        // the seed instead of a fixed pattern, and are equal in both runs unless a
                        // variant writes there.
                        return Outputs{buffer};
                      }});
    }
  }
}

void AddSkinningAndScatter(std::vector<Row>& rows) {
  rows.push_back({entries::CopyStridedElementsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    // Element sizes from 1 to 40 bytes, including odd ones, so that leftovers
                    // after any wide copy are covered.
                    const int32_t count = Between(random, 1, 300), size = Between(random, 1, 40);
                    // A stride is at least the element size, so neighbouring elements do not
                    // overlap and may be written from different threads. The padding of 0 to 9
                    // bytes makes most elements unaligned.
                    const uint32_t inStride = size + Between(random, 0, 9), outStride = size + Between(random, 0, 9);
                    std::vector<uint8_t> input = RandomBytes(random, count * inStride);
                    std::vector<uint8_t> output(count * outStride + 8, 0xA5);
                    CopyStridedElementsJobData data{inStride, outStride, static_cast<uint32_t>(size), 0, input.data(),
                                                    output.data()};
                    Parallel(host, entry, variant, &data, count, random);
                    return Outputs{output};
                  }});
  rows.push_back({entries::CopyBytesJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    // A count of zero is included; the pointers are valid in that case too.
                    const int32_t count = Between(random, 0, 5000);
                    std::vector<uint8_t> input = RandomBytes(random, count + 8);
                    std::vector<uint8_t> output(count + 24, 0xA5);
                    // Source and destination are shifted independently by 0 to 7 bytes to vary
                    // their alignment. The last byte touched is at most count + 7 bytes in, which
                    // stays within the 8 spare input bytes and leaves at least 17 untouched bytes
                    // after the output.
                    CopyBytesJobData data{count, input.data() + Between(random, 0, 7), output.data() + Between(random, 0, 7)};
                    Single(host, entry, variant, &data);
                    return Outputs{output};
                  }});
  // The size is that of one source component in bytes and also selects the entry, so both must
  // change together.
  for (const int size : {1, 2}) {
    rows.push_back({size == 1 ? host::EntryHandle(entries::WidenUInt8x4Job) : host::EntryHandle(entries::WidenUInt16x4Job),
                    [size](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      const int32_t count = Between(random, 1, 300);
                      // An input element has four components of the given size, so its stride is
                      // at least 4 or 8 bytes. An output element has four 32-bit components and
                      // needs at least 16.
                      const int32_t inStride = 4 * size + size * Between(random, 0, 4), outStride = 16 + 4 * Between(random, 0, 3);
                      std::vector<uint8_t> input = RandomBytes(random, count * inStride);
                      std::vector<uint8_t> output(count * outStride + 8, 0xA5);
                      WidenJointIndicesJobData data{input.data(), inStride, 0, output.data(), outStride, 0};
                      Parallel(host, entry, variant, &data, count, random);
                      return Outputs{output};
                    }});
  }
  rows.push_back({entries::NarrowUInt32x4ToUInt16x4Job, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    // One offset of 0 to 12 bytes enters both strides and both buffer sizes below.
                    const int32_t count = Between(random, 1, 300), offset = 4 * Between(random, 0, 3);
                    // The strides leave room for the offset. With an offset of 8 the input stride
                    // is at least 24, so 16 bytes starting at 8 still end within the element's own
                    // stride.
                    const uint32_t inStride = 16 + offset + 4 * Between(random, 0, 2), outStride = 8 + offset + 2 * Between(random, 0, 4);
                    std::vector<uint8_t> input = RandomBytes(random, count * inStride + offset);
                    std::vector<uint8_t> output(count * outStride + offset + 8, 0xA5);
                    NarrowUInt32x4ToUInt16x4JobData data{inStride, offset, outStride, 0, input.data(), output.data()};
                    Parallel(host, entry, variant, &data, count, random);
                    return Outputs{output};
                  }});
  // Sorts in place, so the weights vector is input and output at once. Joints are compared
  // together with weights, which reveals a swap that moved only one of them.
  rows.push_back({entries::SortAndNormalizeSkinWeightsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    const int32_t count = Between(random, 1, 300);
                    std::vector<SkinWeight> weights(count);
                    // Weights are not normalized beforehand, and an element whose four weights are
                    // all zero is possible.
                    for (auto& w : weights) {
                      for (int k = 0; k < 4; ++k) {
                        // Ties and zeros on purpose: the sort order of equal weights must not depend on the variant.
                        w.weights[k] = random.Next() % 4 == 0 ? 0.25f * Between(random, 0, 3) : static_cast<float>(random.Uniform(0, 1));
                        w.joints[k] = Between(random, 0, 200);
                      }
                    }
                    SortAndNormalizeSkinWeightsJobData data{{weights.data(), count, {}}, Between(random, 0, 4), 0};
                    Parallel(host, entry, variant, &data, count, random);
                    return Outputs{Bytes(weights)};
                  }});
  // One body serves both entries. The flag is captured and decides which job data is built and
  // which buffer is returned.
  for (const bool inPlace : {false, true}) {
    rows.push_back({inPlace ? host::EntryHandle(entries::MirrorMatricesXInPlaceJob) : host::EntryHandle(entries::MirrorMatricesXJob),
                    [inPlace](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      const int32_t count = Between(random, 1, 200);
                      // Sixteen floats per matrix, with zeros, infinities and NaNs among them, so
                      // sign handling of special values is compared too.
                      std::vector<uint8_t> input = RandomFloats(random, 16 * count);
                      std::vector<uint8_t> output(64 * count, 0xA5);
                      if (inPlace) {
                        // The view's length is in floats while the job is counted in matrices: 200
                        // matrices make 3200 floats.
                        MirrorMatricesXInPlaceJobData data{{reinterpret_cast<float*>(input.data()), 16 * count, {}}};
                        Parallel(host, entry, variant, &data, count, random);
                        return Outputs{input};
                      }
                      // Here the source is a separate buffer, and only the destination is
                      // returned.
                      MirrorMatricesXJobData data{{reinterpret_cast<float*>(input.data()), 16 * count, {}},
                                                  {reinterpret_cast<float*>(output.data()), 16 * count, {}}};
                      Parallel(host, entry, variant, &data, count, random);
                      return Outputs{output};
                    }});
  }

  struct Reader {
    // The typed handle is needed to call the function directly; it converts to the plain entry
    // handle when the row is created.
    host::DirectCall<ReadIndexFn> entry;
    int size;
  };
  // The number is the size of one stored index in bytes, and it must match the entry or the reader
  // would run past the 64 indices.
  static constexpr Reader kReaders[] = {{entries::ReadIndexUInt8, 1}, {entries::ReadIndexInt8, 1}, {entries::ReadIndexUInt16, 2},
                                        {entries::ReadIndexInt16, 2}, {entries::ReadIndexUInt32, 4}};
  for (const Reader& reader : kReaders) {
    rows.push_back({reader.entry, [reader](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      // Random bytes include values with the top bit set, which is where signed
                      // and unsigned readers of the same width give different results.
                      std::vector<uint8_t> indices = RandomBytes(random, 64 * reader.size);
                      std::vector<int32_t> values;
                      const auto read = reader.entry.Function(variant);
                      // The second argument is a position in indices, not a byte offset, so the
                      // buffer holds 64 times the index size.
                      for (int32_t p = 0; p < 64; ++p) values.push_back(read(indices.data(), p));
                      return Outputs{Bytes(values)};
                    }});
  }
  struct Converter {
    // Called directly with an output and a source pointer for one element.
    host::DirectCall<ConvertElementFn> entry;
    int componentSize;
  };
  // Sizes are per component. An element has three components, so a 16-bit entry reads 6 bytes and
  // a 32-bit one 12.
  static constexpr Converter kConverters[] = {
      {entries::ConvertElementFloatNegateX, 4},   {entries::ConvertElementInt8NegateX, 1},
      {entries::ConvertElementUInt8NegateX, 1},   {entries::ConvertElementInt16NegateX, 2},
      {entries::ConvertElementUInt16NegateX, 2},  {entries::ConvertElementUInt32NegateX, 4},
      {entries::ConvertElementUNorm8NegateX, 1},  {entries::ConvertElementUNorm16NegateX, 2},
      {entries::ConvertElementSNorm8NegateX, 1},  {entries::ConvertElementSNorm16NegateX, 2},
      {entries::ConvertElementUNorm32NegateX, 4}};
  for (const Converter& converter : kConverters) {
    rows.push_back({converter.entry, [converter](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      const int32_t count = 64, sourceBytes = 3 * converter.componentSize;
                      // The float entry gets floats with special values, and the integer entries
                      // get raw bytes. Both choices fill the same size: 3 * 64 floats are 768
                      // bytes, as are 12 bytes times 64 elements.
                      std::vector<uint8_t> sources = entry.index == entries::ConvertElementFloatNegateX.index
                                                         ? RandomFloats(random, 3 * count)
                                                         : RandomBytes(random, sourceBytes * count);
                      std::vector<uint8_t> output(12 * count, 0xA5);
                      const auto convert = converter.entry.Function(variant);
                      // The destination comes first. An output element takes 12 bytes whatever the
                      // source size is, so the two pointers advance by different steps.
                      for (int32_t i = 0; i < count; ++i) convert(output.data() + 12 * i, sources.data() + sourceBytes * i);
                      return Outputs{output};
                    }});
  }
  rows.push_back({entries::ScatterConvertedElementsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    const int32_t count = Between(random, 1, 300);
                    // Sixteen-bit positions are enough for at most 300 elements, and they match
                    // the 16-bit index reader given to the job below.
                    std::vector<uint16_t> positions(count);
                    for (int32_t i = 0; i < count; ++i) positions[i] = static_cast<uint16_t>(i);
                    // A shuffle that only swaps, so the positions stay a permutation of 0 to count
                    // - 1. Since no position occurs twice, no two items write the same output
                    // element when the job runs on several threads.
                    for (int32_t i = count - 1; i > 0; --i) std::swap(positions[i], positions[Between(random, 0, i)]);
                    // At least three 16-bit components per input element and three floats per
                    // output element, with optional padding in steps of the component size.
                    const int32_t inStride = 6 + 2 * Between(random, 0, 3), outStride = 12 + 4 * Between(random, 0, 2);
                    std::vector<uint8_t> input = RandomBytes(random, count * inStride);
                    std::vector<uint8_t> output(count * outStride, 0xA5);
                    // The helpers come from the variant under test as well.
                    ScatterConvertedElementsJobData data{positions.data(), entries::ReadIndexUInt16.Function(variant),
                                                         inStride, 0, input.data(),
                                                         entries::ConvertElementSNorm16NegateX.Function(variant),
                                                         outStride, 0, output.data()};
                    Parallel(host, entry, variant, &data, count, random);
                    return Outputs{output};
                  }});
  rows.push_back({entries::BuildHeightGridMeshJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    // Both sides are at least 2, so the grid has at least one cell. A grid of 3 by
                    // 2 samples has 6 samples and 2 * 1 = 2 cells.
                    const int32_t w = Between(random, 2, 40), h = Between(random, 2, 40), samples = w * h;
                    std::vector<float> heights(samples);
                    for (auto& v : heights) v = static_cast<float>(random.Uniform(-3, 3));
                    // One flag byte per cell, not per sample; random bytes reach every combination
                    // of flag bits.
                    std::vector<uint8_t> flags = RandomBytes(random, (w - 1) * (h - 1));
                    std::vector<float3> positions(samples), normals(samples);
                    std::vector<float> uvs(2 * samples);
                    // Two triangles, and so six indices, per cell. The start value -7 is not a
                    // valid index, which makes entries that the job does not write recognizable.
                    std::vector<int32_t> triangles(6 * (w - 1) * (h - 1), -7);
                    BuildHeightGridMeshJobData data{};
                    data.heights = {heights.data(), samples, {}};
                    data.cellFlags = {flags.data(), static_cast<int32_t>(flags.size()), {}};
                    data.gridSize = {w, h};
                    // The scale factors are kept at 0.1 or above, so the grid does not collapse
                    // along an axis.
                    data.scale = {static_cast<float>(random.Uniform(0.1, 3)), static_cast<float>(random.Uniform(0.1, 3)),
                                  static_cast<float>(random.Uniform(0.1, 3))};
                    data.positions = {positions.data(), samples, {}};
                    data.uvs = {uvs.data(), 2 * samples, {}};
                    data.normals = {normals.data(), samples, {}};
                    data.triangles = {triangles.data(), static_cast<int32_t>(triangles.size()), {}};
                    // Counted in samples although the triangles belong to cells. A 3 by 2 grid
                    // runs 6 items for its 2 cells.
                    Parallel(host, entry, variant, &data, samples, random);
                    return Outputs{Bytes(positions), Bytes(uvs), Bytes(normals), Bytes(triangles)};
                  }});
}

// --- frame, sorting, hashing ---------------------------------------------------------

void AddFrameSortingHashing(std::vector<Row>& rows) {
  // The eight bytes are returned to show that the job leaves its data alone. There is no random
  // input, so the seed is not used.
  rows.push_back({entries::EmptyJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t) {
                    uint8_t data[8] = {};
                    Single(host, entry, variant, data);
                    return Outputs{std::vector<uint8_t>(data, data + 8)};
                  }});
  rows.push_back({entries::ReturnOne, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t) {
                    return Outputs{Bytes(entries::ReturnOne.Function(variant)())};
                  }});
  // The control register belongs to the calling thread: set, read back, restore.
  for (const host::EntryHandle entry : {host::EntryHandle(entries::SetFloatingPointControlWord),
                                        host::EntryHandle(entries::GetFloatingPointControlWord)}) {
    rows.push_back({entry, [](TestHost& host, host::EntryHandle, Variant variant, uint64_t seed) {
                      const auto set = entries::SetFloatingPointControlWord.Function(variant);
                      const auto get = entries::GetFloatingPointControlWord.Function(variant);
                      // Saved before anything is changed, because the setting would otherwise stay
                      // in force for later work on this thread.
                      const uint32_t saved = get();
                      // Rounding modes and flush-to-zero / denormals-are-zero, exceptions masked.
                      const uint32_t value = 0x1F80u | ((seed & 3u) << 13) | ((seed & 4u) ? 0x8040u : 0u);
                      set(value);
                      // Arithmetic may set the low six bits at any time, so they are masked off.
                      // With seed 6 the word is 0x1F80 | 0x4000 | 0x8040 = 0xDFC0, and that value
                      // is expected back.
                      const uint32_t read = get() & ~0x3Fu;  // sticky flags aside
                      set(saved);
                      return Outputs{Bytes(read)};
                    }});
  }
  // Each radix job runs under the variant under test inside a pass whose
  // other jobs are the SSE2 ones, so a difference points at that job.
  for (const host::EntryHandle job : {host::EntryHandle(entries::ByteHistogramJob), host::EntryHandle(entries::BucketOffsetsJob),
                                      host::EntryHandle(entries::AddSliceOffsetsJob), host::EntryHandle(entries::RadixScatterJob)}) {
    // The row replaces a single job in an otherwise fixed pass, so a stage receives its input from
    // the stages that normally come before it.
    rows.push_back({job, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      // The chunk size is independent of the key count. With 100 keys and a chunk
                      // of 1024 there is only one slice, while 5000 keys and a chunk of 16 make
                      // hundreds.
                      const int32_t count = Between(random, 1, 5000), chunk = Between(random, 16, 1024);
                      std::vector<int32_t> keys(count), output(count, -1);
                      for (auto& k : keys) k = static_cast<int32_t>(random.Next());
                      // Starts from a complete set of SSE2 jobs. At most one of the comparisons
                      // below matches the entry and exchanges its job.
                      host::RadixSortJobs jobs = host::RadixSortJobs::Find(Variant::Sse2);
                      const JobFn job = Job(entry, variant);
                      if (entry.index == entries::ByteHistogramJob.index) jobs.histogram = job;
                      if (entry.index == entries::BucketOffsetsJob.index) jobs.bucketOffsets = job;
                      if (entry.index == entries::AddSliceOffsetsJob.index) jobs.addSliceOffsets = job;
                      if (entry.index == entries::RadixScatterJob.index) jobs.scatter = job;
                      host::RadixSortBuffers buffers(count, chunk);
                      // A single pass on one of the four key bytes. The output is therefore
                      // ordered by that byte alone and is not a fully sorted list.
                      const int32_t byteIndex = Between(random, 0, 3);
                      EXPECT_TRUE(host::RunRadixPass(jobs, byteIndex, keys.data(), output.data(), count, buffers, Split(random)));
                      // The intermediate tables are compared along with the keys, so a wrong count
                      // is noticed even where it would not change the final order.
                      return Outputs{Bytes(output), Bytes(buffers.offsets), Bytes(buffers.histograms),
                                     std::vector<uint8_t>(reinterpret_cast<uint8_t*>(buffers.sliceTotals),
                                                          reinterpret_cast<uint8_t*>(buffers.sliceTotals) + 64)};
                    }});
  }
  rows.push_back({entries::CountsToOffsetsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    // Zero counts are possible, which covers an empty input.
                    const int32_t count = Between(random, 0, 300);
                    std::vector<int32_t> counts(count), offsets(count, -1);
                    for (auto& c : counts) c = Between(random, 0, 40);
                    const AllocatorHandle persistent{kAllocatorPersistent, 0};
                    // The list starts empty, without storage. It names the persistent allocator,
                    // so that whatever the job allocates can be released below with the same
                    // handle.
                    UnsafeList<uint32_t> list{nullptr, 0, 0, persistent, 0};
                    CountsToOffsetsJobData data{{counts.data(), count, persistent}, {offsets.data(), count, persistent}, {&list}};
                    Single(host, entry, variant, &data);
                    // Taken before the storage is released. Length and capacity are compared as
                    // two integers, and the storage address, which varies between runs, is left
                    // out.
                    const int32_t shape[2] = {list.length, list.capacity};
                    // The job may leave the list without storage, so the pointer is checked. The
                    // allocation belongs to this row, and nothing else would release it.
                    if (list.data) host.memory.Free(list.data, persistent);
                    return Outputs{Bytes(offsets), std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(shape),
                                                                        reinterpret_cast<const uint8_t*>(shape) + 8)};
                  }});
  // Both entries sort 32-bit keys, so they can share the data and the body.
  for (const host::EntryHandle name : {host::EntryHandle(entries::SegmentSortJob_int32), host::EntryHandle(entries::SegmentSortJob_EntityId)}) {
    rows.push_back({name, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      const int32_t length = Between(random, 1, 3000), segment = Between(random, 1, 700);
                      std::vector<int32_t> keys(length);
                      // Only 2001 different values for up to 3000 keys, so long inputs are certain
                      // to contain duplicates.
                      for (auto& k : keys) k = Between(random, -1000, 1000);
                      SegmentSortJobData data{keys.data(), 0, {}, length, segment, 0};
                      // One item sorts one segment, and the last may be shorter, so the count
                      // rounds up: 3000 keys in segments of 700 make 5 items.
                      Parallel(host, entry, variant, &data, (length + segment - 1) / segment, random);
                      return Outputs{Bytes(keys)};
                    }});
  }
  for (const host::EntryHandle name : {host::EntryHandle(entries::SegmentSortMergeJob_int32), host::EntryHandle(entries::SegmentSortMergeJob_EntityId)}) {
    // The counterpart of the segment sort: it starts from sorted segments and merges them in a
    // single run.
    rows.push_back({name, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      const int32_t length = Between(random, 1, 3000), segment = Between(random, 1, 700);
                      std::vector<int32_t> keys(length);
                      for (auto& k : keys) k = Between(random, -1000, 1000);
                      // Sorted here with the standard library and not with the segment sort job,
                      // so a difference can only come from the merge. The upper bound is clamped:
                      // 1000 keys in segments of 300 end with the segment from 900 to 1000.
                      for (int32_t begin = 0; begin < length; begin += segment) {
                        std::sort(keys.begin() + begin, keys.begin() + std::min(length, begin + segment));
                      }
                      // Needs the same length and segment size that were used for sorting above;
                      // otherwise the merge would look for segment borders in the wrong places.
                      SegmentSortJobData data{keys.data(), 0, {}, length, segment, 0};
                      Single(host, entry, variant, &data);
                      host.memory.ReleaseTempAllocations();  // merge scratch beyond the stack is Temp, reclaimed per frame
                      return Outputs{Bytes(keys)};
                    }});
  }
  rows.push_back({entries::xxHash3_Hash64Long, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    // The long form of this hash is meant for inputs above 240 bytes, so shorter
                    // lengths are not drawn.
                    const int64_t length = Between(random, 241, 20000);
                    std::vector<uint8_t> input = RandomBytes(random, length), secret = RandomBytes(random, kXxHash3SecretSize);
                    // The entry receives this buffer next to the input, and it is returned with
                    // the hash. It is eight bytes longer than the input, so the end of the written
                    // range is visible.
                    std::vector<uint8_t> copy(length + 8, 0xA5);
                    const uint64_t hash = entries::xxHash3_Hash64Long.Function(variant)(input.data(), copy.data(), length, secret.data());
                    return Outputs{Bytes(hash), copy};
                  }});
  rows.push_back({entries::xxHash3_Hash128Long, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    const int64_t length = Between(random, 241, 20000);
                    std::vector<uint8_t> input = RandomBytes(random, length), secret = RandomBytes(random, kXxHash3SecretSize);
                    std::vector<uint8_t> copy(length + 8, 0xA5);
                    // The 128-bit result comes back through a pointer and not as a return value,
                    // unlike the 64-bit entry. It starts as zero.
                    uint4 hash{};
                    entries::xxHash3_Hash128Long.Function(variant)(input.data(), copy.data(), length, secret.data(), &hash);
                    return Outputs{Bytes(hash), copy};
                  }});
}

// --- lighting and decals -------------------------------------------------------------

struct LightScene {
  // The lists stay in the order in which they were drawn; nothing is sorted before they are handed
  // to the tiling frame.
  std::vector<LightRecord> lights;
  std::vector<ProbeRecord> probes;
  // Filled with exactly two views that share their projection settings.
  std::vector<hl::TilingView> cameras;
};

// The sequence of draws defines the scene, so adding or moving a draw changes the scenes that
// existing seeds give.
LightScene RandomLightScene(Random& random) {
  LightScene scene;
  // The depth range is lopsided, from -60 to 5, so most points have a negative z and a few lie on
  // the other side of zero.
  auto point = [&] {
    return float3{static_cast<float>(random.Uniform(-30, 30)), static_cast<float>(random.Uniform(-20, 20)),
                  static_cast<float>(random.Uniform(-60, 5))};
  };
  auto direction = [&] { return lighting::ToFloat(random.UnitVector()); };
  const int lights = Between(random, 1, 80), probes = Between(random, 0, 30);
  for (int i = 0; i < lights; ++i) {
    // Drawn on a logarithmic scale, so small ranges near 0.2 are as well represented as large ones
    // near 30.
    const float range = static_cast<float>(random.LogUniform(0.2, 30));
    // Kinds alternate, beginning with a spot light at index 0. A scene with one light has
    // therefore no point light. Spot angles run from narrow to nearly flat, 5 to 170 degrees.
    scene.lights.push_back(i % 2 ? hl::PointLight(point(), range)
                                 : hl::SpotLight(point(), direction(), range, static_cast<float>(random.Uniform(5, 170))));
  }
  // There may be no probes at all, while there is at least one light. The extents are positive and
  // span from thin to large boxes.
  for (int i = 0; i < probes; ++i) {
    const float3 extents = {static_cast<float>(random.LogUniform(0.05, 10)), static_cast<float>(random.LogUniform(0.05, 10)),
                            static_cast<float>(random.LogUniform(0.05, 10))};
    scene.probes.push_back(hl::Probe(point(), extents, hl::AxisAngle(direction(), static_cast<float>(random.Uniform(0, 6.28)))));
  }
  hl::TilingView first;
  // About one scene in three is orthographic. Size and field of view are drawn in either case, so
  // the later draws do not depend on this choice.
  first.orthographic = random.Next() % 3 == 0;
  first.orthographicSize = static_cast<float>(random.Uniform(2, 20));
  first.verticalFieldOfViewDegrees = static_cast<float>(random.Uniform(30, 100));
  // Copied after the projection is drawn, so both views have the same one. Only the view matrix is
  // then replaced.
  hl::TilingView second = first;
  second.worldToView = hl::LookAlong(point(), direction());
  scene.cameras = {first, second};
  return scene;
}

// The earlier lighting stages run under SSE2 so that only the stage under
// test runs under the variant being compared.
void AddLighting(std::vector<Row>& rows) {
  // Four entries share a body that branches on the entry under test. The frame keeps the results
  // of the stages: depth ranges feed the tiling, and tile ranges feed the masks.
  for (const host::EntryHandle name : {host::EntryHandle(entries::LightDepthRangeJob), host::EntryHandle(entries::ProbeDepthRangeJob), host::EntryHandle(entries::TilingJob), host::EntryHandle(entries::ExpandTileRangesJob)}) {
    rows.push_back({name, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                      Random random(seed);
                      const LightScene scene = RandomLightScene(random);
                      // Width and height are drawn separately and are mostly no multiples of a
                      // tile size, so partly filled tiles at the edges are covered.
                      hl::LightTiling frame(scene.cameras, {.width = Between(random, 64, 1920), .height = Between(random, 64, 1080)},
                                      scene.lights, scene.probes);
                      // One thread count is used for all stages of the run.
                      const int threads = Workers(Between(random, 1, 4));
                      if (entry == entries::LightDepthRangeJob || entry == entries::ProbeDepthRangeJob) {
                        // Both depth kernels run in one call; the other one runs under SSE2 around it.
                        const bool lights = entry == entries::LightDepthRangeJob;
                        frame.RunDepthRanges(Variant::Sse2, threads);
                        std::vector<DepthRange> reference = frame.depthRanges;
                        frame.RunDepthRanges(variant, threads);
                        // Light ranges come first, for all views, and the probe ranges follow.
                        // With 10 lights and 2 views the first 20 entries belong to the lights.
                        const size_t lightCount = frame.lights.size() * frame.ViewCount();
                        // Only the half written by the entry under test is returned, so a
                        // difference in the other kernel is not blamed on this one.
                        std::vector<DepthRange> mine(lights ? frame.depthRanges.begin() : frame.depthRanges.begin() + lightCount,
                                                     lights ? frame.depthRanges.begin() + lightCount : frame.depthRanges.end());
                        return Outputs{Bytes(mine)};
                      }
                      // Both remaining stages need the depth ranges, so these must be computed
                      // before any tiling.
                      frame.RunDepthRanges(Variant::Sse2, threads);
                      if (entry == entries::TilingJob) {
                        frame.RunTiling(variant, threads);
                        return Outputs{Bytes(frame.tileRanges)};
                      }
                      // Only the expansion of tile ranges is left at this point. It reads the
                      // ranges written by the tiling stage, which is why that stage runs first and
                      // under SSE2.
                      frame.RunTiling(Variant::Sse2, threads);
                      frame.RunTileMasks(variant, threads);
                      return Outputs{Bytes(frame.tileMasks)};
                    }});
  }
}

void AddDecals(std::vector<Row>& rows) {
  // Builds a scene and matching decal arrays index by index, then compares the arrays that the
  // transform job may touch.
  rows.push_back({entries::UpdateTransformsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    const int32_t count = Between(random, 1, 200);
                    host::TransformScene scene;
                    host::DecalArrays decals(count);
                    // The three modes 0, 1 and 2 plus -1, which lies outside them, are drawn with
                    // equal chance.
                    const int32_t modes[] = {1, 0, 2, -1};
                    for (int32_t i = 0; i < count; ++i) {
                      host::SceneTransform t;
                      t.localPosition = {static_cast<float>(random.Uniform(-10, 10)), static_cast<float>(random.Uniform(-10, 10)),
                                         static_cast<float>(random.Uniform(-10, 10))};
                      t.localRotation = hl::AxisAngle(lighting::ToFloat(random.UnitVector()), static_cast<float>(random.Uniform(0, 6.28)));
                      // Scales are positive and at least 0.25, so these transforms are neither
                      // mirrored nor flattened.
                      t.localScale = {static_cast<float>(random.Uniform(0.25, 4)), static_cast<float>(random.Uniform(0.25, 4)),
                                      static_cast<float>(random.Uniform(0.25, 4))};
                      scene.Add(t);
                      decals.scaleModes[i] = modes[Between(random, 0, 3)];
                      // About half of the decals start dirty. The flags are returned as well,
                      // because the job may change them.
                      decals.dirtyFlags[i] = static_cast<uint8_t>(random.Next() % 2);
                    }
                    // Makes the scene's sorted order differ from the order of insertion, so an
                    // index taken from the wrong order is noticed. The seed is used directly and
                    // the generator does not advance.
                    scene.ShuffleSortedOrder(static_cast<uint32_t>(seed));
                    // The host services must be in place before the job runs, because it reads its
                    // transforms through them.
                    host::InstallTransformScenes(host.services);
                    UpdateTransformsJobData data = host::UpdateTransformsData(decals, static_cast<float>(random.Uniform(0, 0.5)));
                    EXPECT_TRUE(host::RunTransformJob(Job(entry, variant), &data, scene,
                                                      {.threads = Workers(Between(random, 1, 4)), .batch = Between(random, 1, 20)}));
                    return Outputs{Bytes(decals.cachedPositions), Bytes(decals.cachedRotations), Bytes(decals.cachedScales),
                                   Bytes(decals.dirtyFlags),      Bytes(decals.decalToWorlds),   Bytes(decals.normalToWorlds),
                                   Bytes(decals.boundingSpheres)};
                  }});
  rows.push_back({entries::PrepareDecalDrawsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    const int32_t count = Between(random, 1, 700);
                    host::DecalArrays decals(count);
                    for (int32_t i = 0; i < count; ++i) {
                      // Sixteen unrelated numbers and not a real transform. That is enough here,
                      // as only equal results for equal input are required.
                      float4x4& m = decals.decalToWorlds[i];
                      float values[16];
                      for (float& v : values) v = static_cast<float>(random.Uniform(-20, 20));
                      std::memcpy(&m, values, sizeof values);
                      // The centre is taken from elements 12 to 14, the first three numbers of the
                      // matrix's last column, so sphere and matrix agree on the position.
                      decals.boundingSpheres[i] = {values[12], values[13], values[14], static_cast<float>(random.Uniform(0.1, 5))};
                      decals.drawDistances[i] = {static_cast<float>(random.Uniform(1, 40)), static_cast<float>(random.Uniform(0.1, 1))};
                      // Any of the 32 layers, to be tested against the random 32-bit mask of the
                      // camera below. On average half of the layers are visible.
                      decals.layers[i] = Between(random, 0, 31);
                      decals.fadeFactors[i] = static_cast<float>(random.Uniform(0, 1));
                      decals.decalValues[i] = static_cast<uint32_t>(random.Next());
                    }
                    // Keeps about three decals in four, in ascending order. The list can be empty,
                    // for instance when the only decal is dropped.
                    std::vector<int32_t> candidates;
                    for (int32_t i = 0; i < count; ++i) {
                      if (random.Next() % 4) candidates.push_back(i);
                    }
                    host::DecalCamera camera;
                    camera.position = {static_cast<float>(random.Uniform(-5, 5)), 0, static_cast<float>(random.Uniform(-5, 5))};
                    camera.cullingLayerMask = static_cast<uint32_t>(random.Next());
                    // Half of the runs keep the camera's default maximum distance, and the others
                    // limit it to between 5 and 30.
                    if (random.Next() % 2) camera.maxDrawDistance = static_cast<float>(random.Uniform(5, 30));
                    // Sized by the candidates and not by all decals, because a candidate is the
                    // most that can be drawn.
                    host::DecalDraws draws(candidates.size());
                    PrepareDecalDrawsJobData data = host::PrepareDecalDrawsData(decals, camera, candidates, draws);
                    Single(host, entry, variant, &data);
                    // The number of batches is compared as well as the arrays, so a run that stops
                    // earlier differs even if the written parts agree.
                    return Outputs{Bytes(draws.decalToWorlds), Bytes(draws.packedRecords), Bytes(draws.values),
                                   Bytes(draws.batchRanges), Bytes(draws.batchCount)};
                  }});
}

void AddQueries(std::vector<Row>& rows) {
  rows.push_back({entries::PackBytesToBitsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    const int32_t count = Between(random, 1, 2000);
                    std::vector<uint8_t> flags(count);
                    // Two flags in three are zero. Setting the lowest bit makes the others nonzero
                    // while their remaining bits are random, so a test for the exact value 1 would
                    // be noticed.
                    for (auto& f : flags) f = random.Next() % 3 ? 0 : static_cast<uint8_t>(random.Next() | 1);
                    // One word more than the flags need: 65 flags take (65 + 63) / 64 = 2 words,
                    // and a third one shows a write past the end.
                    std::vector<uint64_t> words((count + 63) / 64 + 1, 0);
                    // About a quarter of the words start with bits set. A kernel that overwrites a
                    // word instead of adding to it loses them.
                    for (auto& w : words) w = random.Next() % 4 ? 0 : random.Next();  // bits are only ever added
                    PackBytesToBitsJobData data{};
                    data.byteFlags = {flags.data(), count, {}};
                    data.bits.words = {words.data(), static_cast<int32_t>(words.size()), {}};
                    // Word-building kernels take ranges of 64 starting at multiples of 64.
                    EXPECT_TRUE(host.jobs.RunParallel(Job(entry, variant), &data, count,
                                                 {.threads = Workers(Between(random, 1, 4)), .batch = 64}));
                    return Outputs{Bytes(words)};
                  }});
  rows.push_back({entries::CopyIntRowsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    Random random(seed);
                    // A width of zero is possible, and then there is nothing to copy from any row.
                    const int32_t count = Between(random, 1, 300), width = Between(random, 0, 9);
                    const int32_t sourceRows = count;  // row i when no row indices are used
                    // The stride is at least the width, so rows do not overlap in the destination
                    // and may be written by different threads.
                    const int32_t stride = width + Between(random, 0, 3), base = Between(random, 0, 10);
                    // The job is given slice 1, so its rows start at base. Slice 0 is there so
                    // that using the wrong entry changes the output.
                    std::vector<int32_t> sliceOffsets = {0, base};
                    std::vector<int32_t> rowIndices(count);
                    // Source rows may be named several times or not at all; only the destination
                    // rows have to be distinct.
                    for (auto& r : rowIndices) r = Between(random, 0, sourceRows - 1);
                    // Sized for a width of at least 1, so the source view is not empty even when
                    // the rows are.
                    std::vector<uint32_t> source(sourceRows * std::max(width, 1));
                    for (auto& v : source) v = static_cast<uint32_t>(random.Next());
                    // Sized for rows placed at base + i * stride, plus some room at the end. With
                    // base 5 and stride 4, row 2 starts at 13. The pattern makes gaps between rows
                    // visible.
                    std::vector<uint32_t> destination(base + count * stride + width + 4, 0xA5A5A5A5u);
                    CopyIntRowsJobData data{};
                    // Half of the runs go through the row indices, and the others take source row
                    // i for item i. The index array is filled in both cases.
                    data.useRowIndices = random.Next() % 2;
                    data.sliceIndex = 1;
                    data.rowWidth = width;
                    data.destinationStride = stride;
                    data.sliceOffsets = {sliceOffsets.data(), 2, {}};
                    data.rowIndices = {rowIndices.data(), count, {}};
                    data.source = {source.data(), static_cast<int32_t>(source.size()), {}};
                    data.destination = {destination.data(), static_cast<int32_t>(destination.size()), {}};
                    Parallel(host, entry, variant, &data, count, random);
                    return Outputs{Bytes(destination)};
                  }});
}

// Joins all groups in a fixed order, so a row keeps its place in the list from one run of the
// program to the next.
std::vector<Row> BuildRows() {
  std::vector<Row> rows;
  AddVertexConversions(rows);
  AddIndexConversions(rows);
  AddSkinningAndScatter(rows);
  AddFrameSortingHashing(rows);
  AddLighting(rows);
  AddDecals(rows);
  AddQueries(rows);
  AddInstanceRows(rows);
  AddTransformUploadRows(rows);
  AddRendererRows(rows);
  return rows;
}

}  // namespace

// Built on the first call and kept until the program ends, so references to its rows stay valid.
// The language makes the initialization of a local static happen once even if several threads call
// this together.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = BuildRows();
  return rows;
}

namespace {
// Zero means that no fixed count is set and the drawn counts apply.
int g_workers = 0;
}  // namespace

// A plain variable without a lock, so set it before rows are run and not while they are running.
// Passing zero returns to the drawn counts.
void SetWorkers(int workers) { g_workers = workers; }
// With the setting at 3, a drawn count of 1 becomes 3; with the setting at 0 it stays 1. Callers
// draw their number first, so the setting does not disturb the sequence of random values.
int Workers(int drawn) { return g_workers ? g_workers : drawn; }

// Pairs an entry with the reason why it has no row here. An entry that gains a row should leave
// this list, or its stated reason is no longer true.
const std::vector<Elsewhere>& CoveredElsewhere() {
  // The lambda is called on the spot, so the list is built once and can be constant afterwards.
  static const std::vector<Elsewhere> elsewhere = [] {
    std::vector<Elsewhere> list;
    // Gives the same reason to a whole group of entries. The reasons are string literals, which
    // live as long as the program.
    auto add = [&](std::initializer_list<host::EntryHandle> covered, const char* reason) {
      for (host::EntryHandle entry : covered) list.push_back({entry, reason});
    };
    add({entries::StackAllocatorTry, entries::RewindableAllocator_Try, entries::SlabAllocator_Try, entries::DeferredReleaseAllocator_Try},
        "allocator function: its own tests run request sequences under both variants");
    add({entries::DisposeListJob, entries::DisposeTextJob, entries::DisposeBitArrayJob, entries::DisposeRingQueueJob, entries::DisposeQueueJob, entries::DisposeQueueDataJob, entries::DisposeHashMapJob, entries::DisposeParallelHashMapDataJob_0, entries::DisposeParallelHashMapDataJob_1, entries::DisposeAllocationJob, entries::DisposeAllocationSkipNoneJob, entries::DisposeStreamJob, entries::DeallocateStreamJob},
        "only releases host allocations; the disposal and stream tests check each release under both variants");
    add({entries::AllocateStreamRangesJob_0, entries::AllocateStreamRangesJob_1, entries::AllocateStreamRangesJob_2, entries::AllocateStreamRangesJob_3, entries::AllocateStreamRangesJob_4},
        "outputs hold addresses of fresh host allocations; the stream and list tests run them under both variants");
    add({entries::FillBatchInstanceHandlesJob, entries::AllocateDrawBinsJob, entries::LayoutDrawOutputJob, entries::EmitDrawCommandsJob},
        "DrawPipelineVariants.Sse2AndAvx2WriteTheSameBytes compares whole requests byte for byte");
    // Byte equality would be the wrong test here: a fused multiply-add rounds once where separate
    // operations round twice, so the last bits can differ.
    add({entries::BinLightsByDepthJob},
        "the AVX2 variant fuses multiply-adds, so bins may differ at boundaries; "
        "DepthBinVariants.DifferOnlyAtBinBoundaries bounds the difference");
    add({entries::SetupCullingJobInput}, "CullingSetupVariants.Sse2AndAvx2AreByteIdentical compares its outputs");
    add({entries::CullingJob},
        "CullingVariants.Sse2AndAvx2WriteTheSameBytes compares every path of it byte for byte, and "
        "DrawPipelineVariants whole requests");
    return list;
  }();
  return elsewhere;
}

}  // namespace skarp::test::diff
