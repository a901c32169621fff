// An allocator for vectors whose data must start on a cache line: the
// resampler's filter bank, so that every row of taps lies in whole lines.
#pragma once

#include <cstddef>
#include <new>

namespace core_engine::simd {

inline constexpr std::size_t CACHE_LINE_BYTES = 64;

template <typename T, std::size_t Alignment = CACHE_LINE_BYTES>
struct AlignedAllocator {
  using value_type = T;
  // Without it std::allocator_traits cannot rebind, the alignment being a
  // non-type parameter.
  template <typename U>
  struct rebind {
    using other = AlignedAllocator<U, Alignment>;
  };

  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U, Alignment>& /*other*/) {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{Alignment}));
  }
  void deallocate(T* pointer, std::size_t /*count*/) {
    ::operator delete(pointer, std::align_val_t{Alignment});
  }

  template <typename U>
  friend bool operator==(const AlignedAllocator&, const AlignedAllocator<U, Alignment>&) {
    return true;
  }
};

}  // namespace core_engine::simd
