// A counting allocator for tests that prove how much a path allocates: the
// binary that links tessarin_test_counting_alloc has operator new and delete
// replaced program-wide by versions that count calls and live bytes (a
// block's real size, its chunk header included). Behaviour is otherwise
// unchanged.
#pragma once

#include <cstddef>

namespace tessarin::test {

// Allocations made so far (every operator new).
std::size_t allocation_count();
// Bytes held now, and the most held since the last reset_peak_bytes().
std::size_t live_bytes();
std::size_t peak_bytes();
void reset_peak_bytes();

}  // namespace tessarin::test
