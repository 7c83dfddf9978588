/* SPDX-License-Identifier: MIT */
/*
 * FailingAllocation.c - malloc, calloc, realloc and free that forward to
 * the next definitions in the process and refuse the requests the test
 * (or the environment) asks for.  See FailingAllocation.h.
 *
 * Linked into an executable, these definitions come first in the symbol
 * lookup, before the C library's and before AddressSanitizer's, whose
 * runtime is the first library an instrumented program loads; dlsym's
 * RTLD_NEXT then finds the one they hide.  So the sanitizers keep watching
 * every block: they made it.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* RTLD_NEXT */
#endif
#include "FailingAllocation.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The build hides what it is not told to export; these must win the
 * process's lookup, and the library's API must be reachable. */
#define EXPORTED __attribute__((visibility("default")))

typedef void *(*MallocFunction)(size_t);
typedef void *(*CallocFunction)(size_t, size_t);
typedef void *(*ReallocFunction)(void *, size_t);
typedef void (*FreeFunction)(void *);

static MallocFunction gNextMalloc;
static CallocFunction gNextCalloc;
static ReallocFunction gNextRealloc;
static FreeFunction gNextFree;

/* dlsym asks for memory itself (glibc's error buffer) while it looks the
 * next definitions up; those few requests are served from here, and never
 * given back. */
#define ARENA_SIZE 16384
#define ARENA_HEADER 16
static _Alignas(16) unsigned char gArena[ARENA_SIZE];
static size_t gArenaUsed;
static int gResolving;

static int gArmed;
static long gNth;
static FailingAllocationMode gMode;
static long gCount;
static long gRefusals;
static long gSeen;

static int InArena(const void *ptr)
{
    return (const unsigned char *)ptr >= gArena && (const unsigned char *)ptr < gArena + ARENA_SIZE;
}

static void Die(const char *message)
{
    ssize_t ignored = write(STDERR_FILENO, message, strlen(message));
    (void)ignored;
    abort();
}

static void *ArenaAllocate(size_t size)
{
    size_t rounded = (size + 15) & ~(size_t)15;
    if (rounded > ARENA_SIZE - ARENA_HEADER - gArenaUsed)
        Die("FailingAllocation: the start-up arena is exhausted\n");
    unsigned char *block = gArena + gArenaUsed;
    memcpy(block, &size, sizeof size);
    gArenaUsed += ARENA_HEADER + rounded;
    return block + ARENA_HEADER;
}

static size_t ArenaSize(const void *ptr)
{
    size_t size;
    memcpy(&size, (const unsigned char *)ptr - ARENA_HEADER, sizeof size);
    return size;
}

static void Resolve(void)
{
    gResolving = 1;
    MallocFunction nextMalloc = (MallocFunction)dlsym(RTLD_NEXT, "malloc");
    CallocFunction nextCalloc = (CallocFunction)dlsym(RTLD_NEXT, "calloc");
    ReallocFunction nextRealloc = (ReallocFunction)dlsym(RTLD_NEXT, "realloc");
    FreeFunction nextFree = (FreeFunction)dlsym(RTLD_NEXT, "free");
    gResolving = 0;
    if (nextMalloc == NULL || nextCalloc == NULL || nextRealloc == NULL || nextFree == NULL)
        Die("FailingAllocation: no malloc, calloc, realloc or free after this one\n");
    gNextCalloc = nextCalloc;
    gNextRealloc = nextRealloc;
    gNextFree = nextFree;
    gNextMalloc = nextMalloc;
}

/* While resolving, the caller must take memory from the arena. */
static int Ready(void)
{
    if (gNextMalloc != NULL)
        return 1;
    if (gResolving)
        return 0;
    Resolve();
    return 1;
}

#ifdef FAILING_ALLOCATION_FROM_ENVIRONMENT

static int gConfigured;
static double gWindowStart; /* monotonic seconds; 0: from the start */
static double gWindowEnd;   /* 0: no end */

static double MonotonicSeconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Digits with an optional fraction; strtod may take memory for its locale. */
static double ParseSeconds(const char *text)
{
    double value = 0;
    double scale = 0;
    for (; *text != '\0'; text++) {
        if (*text == '.' && scale == 0) {
            scale = 1;
        } else if (*text >= '0' && *text <= '9') {
            if (scale == 0) {
                value = value * 10 + (*text - '0');
            } else {
                scale /= 10;
                value += (*text - '0') * scale;
            }
        } else {
            Die("FailingAllocation: a time in seconds is digits and an optional fraction\n");
        }
    }
    return value;
}

static long ParseCount(const char *text)
{
    long value = 0;
    if (*text == '\0')
        Die("FailingAllocation: TEV_FAIL_ALLOC_NTH is a positive count\n");
    for (; *text != '\0'; text++) {
        if (*text < '0' || *text > '9')
            Die("FailingAllocation: TEV_FAIL_ALLOC_NTH is a positive count\n");
        value = value * 10 + (*text - '0');
    }
    if (value <= 0)
        Die("FailingAllocation: TEV_FAIL_ALLOC_NTH is a positive count\n");
    return value;
}

/* From the library's constructor only: requests made before it (a
 * sanitizer's runtime starting up, before the environment is there) are
 * not counted. */
static void Configure(void)
{
    if (gConfigured)
        return;
    gConfigured = 1;
    const char *nth = getenv("TEV_FAIL_ALLOC_NTH");
    if (nth == NULL)
        return;
    FailingAllocationMode mode = kFailingAllocationOnce;
    const char *modeText = getenv("TEV_FAIL_ALLOC_MODE");
    if (modeText == NULL || strcmp(modeText, "once") == 0)
        mode = kFailingAllocationOnce;
    else if (strcmp(modeText, "after") == 0)
        mode = kFailingAllocationAfter;
    else if (strcmp(modeText, "every") == 0)
        mode = kFailingAllocationEvery;
    else
        Die("FailingAllocation: TEV_FAIL_ALLOC_MODE is once, after or every\n");
    const char *delay = getenv("TEV_FAIL_ALLOC_DELAY");
    const char *duration = getenv("TEV_FAIL_ALLOC_DURATION");
    if (delay != NULL || duration != NULL) {
        gWindowStart = MonotonicSeconds() + (delay != NULL ? ParseSeconds(delay) : 0);
        if (duration != NULL)
            gWindowEnd = gWindowStart + ParseSeconds(duration);
    }
    FailingAllocationArm(ParseCount(nth), mode);
}

/* Outside the window nothing counts; after it nothing more is refused. */
static int InWindow(void)
{
    if (gWindowStart == 0)
        return 1;
    double now = MonotonicSeconds();
    if (now < gWindowStart)
        return 0;
    if (gWindowEnd != 0 && now >= gWindowEnd) {
        gArmed = 0;
        return 0;
    }
    return 1;
}

/* A copy of standard error taken at the start: programs close theirs on
 * the way out, before the report is written. */
static int gReportDescriptor = -1;

__attribute__((constructor)) static void StartFromEnvironment(void)
{
    Configure();
    const char *report = getenv("TEV_FAIL_ALLOC_REPORT");
    if (report != NULL && strcmp(report, "1") == 0)
        gReportDescriptor = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const char *inherit = getenv("TEV_FAIL_ALLOC_INHERIT");
    if (inherit != NULL && strcmp(inherit, "1") == 0)
        return;
    static const char *const kNames[] = {"TEV_FAIL_ALLOC_NTH",      "TEV_FAIL_ALLOC_MODE",   "TEV_FAIL_ALLOC_DELAY",
                                         "TEV_FAIL_ALLOC_DURATION", "TEV_FAIL_ALLOC_REPORT", "TEV_FAIL_ALLOC_INHERIT"};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; i++)
        unsetenv(kNames[i]);
}

__attribute__((destructor)) static void Report(void)
{
    if (gReportDescriptor < 0)
        return;
    char line[160];
    int length = snprintf(line, sizeof line, "FailingAllocation: pid %ld: %ld requests counted, %ld refused\n",
                          (long)getpid(), gCount, gRefusals);
    if (length > 0) {
        ssize_t ignored = write(gReportDescriptor, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
        (void)ignored;
    }
}

#endif

static int Refuse(void)
{
    __atomic_add_fetch(&gSeen, 1, __ATOMIC_RELAXED);
#ifdef FAILING_ALLOCATION_FROM_ENVIRONMENT
    if (!InWindow())
        return 0;
#endif
    if (!__atomic_load_n(&gArmed, __ATOMIC_RELAXED))
        return 0;
    long n = __atomic_add_fetch(&gCount, 1, __ATOMIC_RELAXED);
    int refuse;
    switch (gMode) {
    case kFailingAllocationAfter:
        refuse = n >= gNth;
        break;
    case kFailingAllocationEvery:
        refuse = n % gNth == 0;
        break;
    default:
        refuse = n == gNth;
        break;
    }
    if (refuse)
        __atomic_add_fetch(&gRefusals, 1, __ATOMIC_RELAXED);
    return refuse;
}

EXPORTED void *malloc(size_t size)
{
    if (!Ready())
        return ArenaAllocate(size);
    if (Refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return gNextMalloc(size);
}

EXPORTED void *calloc(size_t count, size_t size)
{
    if (!Ready()) {
        if (size != 0 && count > SIZE_MAX / size)
            return NULL;
        return ArenaAllocate(count * size); /* static memory starts zeroed */
    }
    if (Refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return gNextCalloc(count, size);
}

EXPORTED void *realloc(void *ptr, size_t size)
{
    if (ptr != NULL && InArena(ptr)) {
        void *fresh = malloc(size);
        if (fresh != NULL) {
            size_t old = ArenaSize(ptr);
            memcpy(fresh, ptr, old < size ? old : size);
        }
        return fresh;
    }
    if (!Ready())
        return ArenaAllocate(size);
    /* realloc(ptr, 0) frees: nothing to refuse. */
    if ((ptr == NULL || size != 0) && Refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return gNextRealloc(ptr, size);
}

EXPORTED void free(void *ptr)
{
    if (ptr == NULL || InArena(ptr))
        return;
    if (!Ready())
        return; /* cannot be: only the arena hands out memory before */
    gNextFree(ptr);
}

/* The sanitizers make copies of strings themselves, past malloc: here
 * they come from malloc, in every build (hiredis copies a socket path
 * or host name so). */
EXPORTED char *strdup(const char *text)
{
    size_t size = strlen(text) + 1;
    char *copy = malloc(size);
    if (copy != NULL)
        memcpy(copy, text, size);
    return copy;
}

EXPORTED char *strndup(const char *text, size_t most)
{
    size_t length = strnlen(text, most);
    char *copy = malloc(length + 1);
    if (copy != NULL) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

EXPORTED void FailingAllocationArm(long nth, FailingAllocationMode mode)
{
    __atomic_store_n(&gArmed, 0, __ATOMIC_RELAXED);
    gNth = nth > 0 ? nth : 1;
    gMode = mode;
    gCount = 0;
    gRefusals = 0;
    __atomic_store_n(&gArmed, 1, __ATOMIC_RELAXED);
}

EXPORTED void FailingAllocationDisarm(void)
{
    __atomic_store_n(&gArmed, 0, __ATOMIC_RELAXED);
}

EXPORTED bool FailingAllocationInjected(void)
{
    return __atomic_load_n(&gRefusals, __ATOMIC_RELAXED) > 0;
}

EXPORTED long FailingAllocationCount(void)
{
    return __atomic_load_n(&gCount, __ATOMIC_RELAXED);
}

EXPORTED long FailingAllocationRefusals(void)
{
    return __atomic_load_n(&gRefusals, __ATOMIC_RELAXED);
}

EXPORTED bool FailingAllocationInterposed(void)
{
    /* Whether the process's lookup of "malloc" ends here, and so every
     * library's calls do. */
    void *found = dlsym(RTLD_DEFAULT, "malloc");
    return found == (void *)&malloc;
}
