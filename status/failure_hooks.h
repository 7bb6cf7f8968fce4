// The failure hooks of the engine.
//
// Every engine function that can fail keeps one status variable `err`, runs its steps in order and, at the
// first non-zero status, calls bail_breakpoint(err) and jumps to its single exit, which returns err.
// A caller calls it again for a failure its callee has already reported: every function that leaves by its
// exit with a failure calls the hook once on the way, whether the status is its own or a callee's, so that a
// breakpoint on it stops at each function the failure passes through, innermost first, and the stops trace
// its way up. A function that only hands a callee's status on, with no exit of its own, adds no stop.
// The end-of-input (-1) and end-of-data (-39) answers are not failures and skip the hook at every level.
//
// Small allocations: a failed malloc/calloc in the engine is a failure like any other; the function that
// met it returns memFullErr (-108) through its exit, and writes nothing through the missing block.
#pragma once

#include <cstdint>

// Called with the failing step's status just before a function leaves by its exit. It does nothing: set a
// debugger breakpoint on it to stop at every failure with the status as its argument.
void bail_breakpoint(int32_t err);

// Stops the process at once when x is 0: a condition that only wrong code can make false. Always evaluated.
void xxAssert(int32_t x);

// What a constructor that fails, and a dispose that has released the record, leave in the caller's pointer:
// no record is there. An address no allocation gives, so that a use of it stops at once, and one that a second
// dispose recognises and refuses.
constexpr uintptr_t kNoRecordAddress = 0xAFAFAFAFu;
template <typename RecordPointer>
inline RecordPointer noRecord() {
  return reinterpret_cast<RecordPointer>(kNoRecordAddress);
}
