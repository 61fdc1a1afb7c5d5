#pragma once
// Counts the heap allocations the current thread makes while an
// AllocationCounter lives (the test binary replaces the global operator new).
#include <cstddef>

namespace corvane::test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  std::size_t allocations() const;
};

}  // namespace corvane::test
