#pragma once
// Heap allocations made by this test program so far, counted by its replaced operator new, for
// tests that show a real-time path allocates nothing.
#include <cstddef>

namespace nuvela::testing {

size_t allocations();

}  // namespace nuvela::testing
