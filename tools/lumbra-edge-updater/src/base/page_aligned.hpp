// An allocator for large buffers whose memory the kernel may read directly
// (O_DIRECT needs the buffer's address aligned to the device's blocks).
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace lumbra {

inline constexpr std::size_t kPageAlignment = 4096;

template <typename T>
struct PageAlignedAllocator {
  using value_type = T;

  PageAlignedAllocator() = default;
  template <typename U>
  PageAlignedAllocator(const PageAlignedAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{kPageAlignment}));
  }
  void deallocate(T* memory, std::size_t /*count*/) noexcept {
    ::operator delete (memory, std::align_val_t{kPageAlignment});
  }

  friend bool operator==(const PageAlignedAllocator& /*a*/, const PageAlignedAllocator& /*b*/) { return true; }
};

// Bytes whose heap storage starts on a page boundary. Converts to
// std::string_view like std::string does.
using PageAlignedBytes = std::basic_string<char, std::char_traits<char>, PageAlignedAllocator<char>>;

}  // namespace lumbra
