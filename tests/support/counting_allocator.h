// Bytes allocated by a test program, counted by a replaced operator new: the
// work of a step (a merge, a summary of warnings) is bounded by what it
// allocates, which a quadratic or per-item step multiplies. Include it in the
// one source file of a test program, and only there: it replaces the
// program's operator new and delete.
#ifndef KORVEL_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_
#define KORVEL_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korvel_test {
inline std::atomic<std::uint64_t> g_allocated_bytes{0};
}  // namespace korvel_test

// The replacement pairs malloc with free throughout, which the compiler cannot
// see across inlined standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  korvel_test::g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#endif  // KORVEL_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_
