/* SPDX-License-Identifier: MIT */
/*
 * FailingAllocation.h - refuse chosen allocations of the process, to see
 * what code does when memory runs out.
 *
 * Linked into a test program (FailingAllocation.c, as the build's
 * tev_link_failing_allocation does), it defines malloc, calloc, realloc and
 * free, and forwards them to the next definitions (the C library's, or
 * AddressSanitizer's in a sanitizer build).  Every request counts: hiredis,
 * libcrypto and the object library, whose system allocator (and so the
 * leak-checking test allocator above it) draws from malloc.  Once armed,
 * the Nth request from the arming on is refused (NULL, errno ENOMEM), and
 * in the second mode every request from the Nth on.  free and
 * memalign-family requests are never refused.
 *
 * The same file is built as a library to preload into a whole process
 * (libfailingallocation.so), armed from the environment:
 *   TEV_FAIL_ALLOC_NTH=N        the first refused request (counted from the
 *                               start, or from the delay's end)
 *   TEV_FAIL_ALLOC_MODE=once    only the Nth (the default)
 *                       after   the Nth and every one after it
 *                       every   every Nth (TEV_FAIL_ALLOC_NTH is then the
 *                               period)
 *   TEV_FAIL_ALLOC_DELAY=S      seconds after the process starts before
 *                               counting begins (decimal fraction allowed)
 *   TEV_FAIL_ALLOC_DURATION=S   seconds after the delay during which
 *                               requests are refused; none after
 *   TEV_FAIL_ALLOC_REPORT=1     at exit, one line on standard error with
 *                               the requests counted and refused
 *   TEV_FAIL_ALLOC_INHERIT=1    children keep these variables (by default
 *                               the library removes them from its
 *                               environment at start, so helpers the
 *                               process starts run unharmed)
 * In a sanitizer build the sanitizer's runtime must come first among the
 * loaded libraries, so preloading needs
 * ASAN_OPTIONS=verify_asan_link_order=0 there.
 */
#ifndef TEST_FAILING_ALLOCATION_H
#define TEST_FAILING_ALLOCATION_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    kFailingAllocationOnce = 0,  /* refuse the Nth request only */
    kFailingAllocationAfter = 1, /* refuse the Nth and every later one */
    kFailingAllocationEvery = 2, /* refuse every Nth */
} FailingAllocationMode;

/* Starts counting afresh: the nth request from now on (1 = the next) is
 * refused as `mode` says.  Clears the injected flag. */
void FailingAllocationArm(long nth, FailingAllocationMode mode);
/* Refuses nothing more; the counts stay readable. */
void FailingAllocationDisarm(void);
/* Whether a request was refused since the last arming. */
bool FailingAllocationInjected(void);
/* Requests counted since the last arming (refused ones included). */
long FailingAllocationCount(void);
/* Requests refused since the last arming. */
long FailingAllocationRefusals(void);
/* Whether the process's malloc reaches this file: false when another
 * definition won the symbol lookup (then nothing can be refused). */
bool FailingAllocationInterposed(void);

#ifdef __cplusplus
}
#endif

#endif
