// A NativeArray over host storage (a vector, a span, an array): the library
// reads or writes the elements in place and never frees them. It also
// converts to the read-only NativeArray, so one call fits a job's input and
// output fields alike:
//
//   data.keys = ArrayView(keyVector);       // a NativeArray<const int32_t> field
//   data.values = ArrayView(valueVector);   // a NativeArray<int32_t> field
//   const auto ids = ArrayView(std::as_const(idVector));  // passed by address as NativeArray<const EntityId>*
#pragma once
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include "skarp/types.h"

namespace skarp::host {

template <class T>
struct ArrayView : NativeArray<T> {
  template <class Storage>
  explicit ArrayView(Storage& storage)
      : NativeArray<T>{std::data(storage), static_cast<int32_t>(std::size(storage)), {kAllocatorNone, 0}} {}

  operator NativeArray<const T>() const
    requires(!std::is_const_v<T>)
  {
    return {this->data, this->length, this->allocator};
  }
};

template <class Storage>
ArrayView(Storage&) -> ArrayView<std::remove_pointer_t<decltype(std::data(std::declval<Storage&>()))>>;

}  // namespace skarp::host
