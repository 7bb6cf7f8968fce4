#include "failure_hooks.h"

#include <cstdlib>

__attribute__((noinline)) void bail_breakpoint(int32_t err) {
  // Keep the call and its argument visible to a debugger even in optimised builds.
  asm volatile("" : : "r"(err) : "memory");
}

void xxAssert(int32_t x) {
  if (x) return;
  // Abnormal termination on the spot: nothing printed, no clean-up, no exit handlers.
  std::abort();
}
