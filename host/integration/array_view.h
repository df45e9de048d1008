// The library's array view (NativeArray) of host storage: a vector, a span
// or an array the host owns, which the library reads or writes in place
// and never frees. The element type follows the storage (const storage
// gives a read-only view) unless it is given:
//
//   NativeArray<const int32_t> keys = ArrayView(std::as_const(keyVector));
//   NativeArray<int32_t> out = ArrayView(outVector);
//   NativeArray<const int32_t> readOnly = ArrayView<const int32_t>(outVector);
#pragma once
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "skarp/types.h"

namespace skarp::host {

template <class Element = void, class Storage>
auto ArrayView(Storage& storage) {
  using Stored = std::remove_pointer_t<decltype(std::data(storage))>;
  using T = std::conditional_t<std::is_void_v<Element>, Stored, Element>;
  return NativeArray<T>{std::data(storage), static_cast<int32_t>(std::size(storage)), {kAllocatorNone, 0}};
}

}  // namespace skarp::host
