#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/noise.h"
#include "crypto/primitives.h"

namespace tessarin::crypto {
namespace {

// What the wiping allocator hands back, seen just before it is freed.
struct Freed {
  static inline std::size_t blocks = 0;
  static inline std::size_t nonzero_bytes = 0;
};

template <class T>
struct InspectingAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = InspectingAllocator<U>;
  };
  InspectingAllocator() = default;
  template <class U>
  InspectingAllocator(const InspectingAllocator<U>&) noexcept {}
  void deallocate(T* p, std::size_t n) {
    auto* b = reinterpret_cast<const uint8_t*>(p);
    ++Freed::blocks;
    Freed::nonzero_bytes += n * sizeof(T) - std::count(b, b + n * sizeof(T), 0);
    std::allocator<T>::deallocate(p, n);
  }
};

// Every block, the ones a reallocation leaves behind included, is zero when
// it goes back.
TEST(WipingAllocator, ZeroesEveryBlockItFrees) {
  Freed::blocks = Freed::nonzero_bytes = 0;
  {
    std::vector<uint8_t, WipingAllocator<uint8_t, InspectingAllocator<uint8_t>>> v(16, 0xab);
    for (int i = 0; i < 100; ++i) v.push_back(0xcd);
  }
  EXPECT_GT(Freed::blocks, 1u);
  EXPECT_EQ(Freed::nonzero_bytes, 0u);
}

TEST(WipingAllocator, HandshakePayloadsUseIt) {
  static_assert(std::is_same_v<decltype(std::declval<NoiseHandshake&>().read_message({}))::value_type,
                               SecureBytes>);
  static_assert(std::is_same_v<SecureBytes::allocator_type, WipingAllocator<uint8_t>>);
}

}  // namespace
}  // namespace tessarin::crypto
