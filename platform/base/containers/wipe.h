#pragma once
// Memory that is wiped before it goes back to the heap. Dictionaries, stores and their strings
// carry card data; a string or vector that grows or shrinks would otherwise leave copies of it in
// freed memory.

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace k {

template <class T>
struct WipeAllocator {
  using value_type = T;

  WipeAllocator() noexcept = default;
  template <class U>
  WipeAllocator(const WipeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipeAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipeAllocator<char>>;
template <class T>
using WipedVector = std::vector<T, WipeAllocator<T>>;

// Zeroes the characters of `s` in place; its heap buffer is wiped again when freed. Short strings
// live inside their owner, so this is what clears them.
inline void wipe(WipedString& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace k
