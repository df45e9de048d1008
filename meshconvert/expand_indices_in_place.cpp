// Strip and fan index buffers expanded into triangle lists inside their own
// buffer, with reversed winding. The buffer's length n counts the slots of
// the finished list; on entry its first n / 3 + 2 slots hold the strip or
// fan. Triangles are written from the last one down, so every slot a
// triangle reads (k .. k+2) still holds its strip or fan entry: everything
// already written lies at 3k + 3 or above.
#include "kernel.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

template <class T>
void Swap(T* slots, int a, int b) {
  const T held = slots[a];
  slots[a] = slots[b];
  slots[b] = held;
}

// Triangle k = (s[k], s[k+2], s[k+1]) for even k, (s[k], s[k+1], s[k+2]) for odd k.
template <class T>
void StripToTriangles(T* s, uint32_t n) {
  const uint32_t triangles = n / 3;
  for (uint32_t k = triangles - 1; k >= 1; --k) {
    const T a = s[k], b = s[k + 1], c = s[k + 2];
    s[3 * k] = a;
    s[3 * k + 1] = (k & 1) == 0 ? c : b;
    s[3 * k + 2] = (k & 1) == 0 ? b : c;
  }
  Swap(s, 1, 2);
}

// Triangle k = (s[k+2], s[k+1], s[0]).
template <class T>
void FanToTriangles(T* s, uint32_t n) {
  const uint32_t triangles = n / 3;
  const T hub = s[0];
  for (uint32_t k = triangles - 1; k >= 1; --k) {
    const T b = s[k + 1], c = s[k + 2];
    s[3 * k] = c;
    s[3 * k + 1] = b;
    s[3 * k + 2] = hub;
  }
  Swap(s, 0, 2);
}

template <class T, void (*Expand)(T*, uint32_t)>
void ExpandJob(const void* jobData) {
  const auto& indices = static_cast<const InPlaceIndicesJobData*>(jobData)->indices;
  // Fewer than three slots hold no triangle: the buffer is left alone rather
  // than reordered past its end.
  if (indices.length < 3) return;
  Expand(reinterpret_cast<T*>(indices.data), static_cast<uint32_t>(indices.length));
}

}  // namespace

SKARP_JOB(StripToTrianglesInPlaceUInt16Job) { ExpandJob<uint16_t, StripToTriangles<uint16_t>>(jobData); }
SKARP_JOB(StripToTrianglesInPlaceUInt32Job) { ExpandJob<uint32_t, StripToTriangles<uint32_t>>(jobData); }
SKARP_JOB(FanToTrianglesInPlaceUInt16Job) { ExpandJob<uint16_t, FanToTriangles<uint16_t>>(jobData); }
SKARP_JOB(FanToTrianglesInPlaceUInt32Job) { ExpandJob<uint32_t, FanToTriangles<uint32_t>>(jobData); }

SKARP_END_VARIANT
