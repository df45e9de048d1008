// Job data of the sorting jobs: segment sort and merge of int32 (or EntityId,
// compared as int32) keys, and the jobs of one least-significant-byte-first
// radix pass: the byte histogram, bucket offsets, slice offsets and scatter.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace skarp {

// Counts byte values of one radix pass: one row of 256 counters per work index.
struct ByteHistogramJobData {
  int32_t byteIndex;  // 0 = least significant; only bits 0 and 1 are used
  int32_t unused4;
  int32_t chunkSize;  // keys per work index
  int32_t unused12;
  const int32_t* keys;
  int32_t keyCount;
  int32_t unused28;
  int32_t* histograms;
};
static_assert(sizeof(ByteHistogramJobData) == 40);
static_assert(offsetof(ByteHistogramJobData, chunkSize) == 8);
static_assert(offsetof(ByteHistogramJobData, keys) == 16);
static_assert(offsetof(ByteHistogramJobData, keyCount) == 24);
static_assert(offsetof(ByteHistogramJobData, histograms) == 32);

// SegmentSortJob (one work index per segment) and SegmentSortMergeJob (single).
struct SegmentSortJobData {
  int32_t* array;
  uint8_t comparer;  // stateless default comparer, passed along unchanged
  uint8_t unused9[3];
  int32_t length;
  int32_t segmentSize;
  int32_t unused20;
};
static_assert(sizeof(SegmentSortJobData) == 24);
static_assert(offsetof(SegmentSortJobData, comparer) == 8);
static_assert(offsetof(SegmentSortJobData, length) == 12);
static_assert(offsetof(SegmentSortJobData, segmentSize) == 16);

// BucketOffsetsJob: 16 work indices, index s owns byte values 16s..16s+15.
struct BucketOffsetsJobData {
  int32_t byteIndex;
  int32_t rowCount;  // number of chunks
  uint8_t unused8[16];
  int32_t* finishedCount;  // 0 before and after the job
  uint8_t unused32[8];
  int32_t* sliceTotals;  // 16; exclusive prefix sums after the job
  uint8_t unused48[8];
  int32_t* histograms;  // rowCount rows of 256; zero after the job
  uint8_t unused64[8];
  int32_t* offsets;  // rowCount rows of 256
};
static_assert(sizeof(BucketOffsetsJobData) == 80);
static_assert(offsetof(BucketOffsetsJobData, rowCount) == 4);
static_assert(offsetof(BucketOffsetsJobData, finishedCount) == 24);
static_assert(offsetof(BucketOffsetsJobData, sliceTotals) == 40);
static_assert(offsetof(BucketOffsetsJobData, histograms) == 56);
static_assert(offsetof(BucketOffsetsJobData, offsets) == 72);

// AddSliceOffsetsJob: 16 work indices.
struct AddSliceOffsetsJobData {
  int32_t rowCount;
  int32_t unused4;
  const int32_t* sliceStarts;  // the 16 prefix sums of BucketOffsetsJob
  uint8_t unused16[8];
  int32_t* offsets;
};
static_assert(sizeof(AddSliceOffsetsJobData) == 32);
static_assert(offsetof(AddSliceOffsetsJobData, sliceStarts) == 8);
static_assert(offsetof(AddSliceOffsetsJobData, offsets) == 24);

// RadixScatterJob: one work index per chunk.
struct RadixScatterJobData {
  int32_t byteIndex;
  int32_t chunkSize;
  const int32_t* keys;
  int32_t keyCount;
  int32_t unused20;
  int32_t* offsets;
  uint8_t unused32[8];
  int32_t* output;
};
static_assert(sizeof(RadixScatterJobData) == 48);
static_assert(offsetof(RadixScatterJobData, keys) == 8);
static_assert(offsetof(RadixScatterJobData, keyCount) == 16);
static_assert(offsetof(RadixScatterJobData, offsets) == 24);
static_assert(offsetof(RadixScatterJobData, output) == 40);

}  // namespace skarp
