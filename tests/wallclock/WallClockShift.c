/* SPDX-License-Identifier: MIT */
/*
 * WallClockShift.c - a preloaded library that moves a program's wall clock
 * while its monotonic clock runs on, as NTP or an operator setting the
 * clock would, without touching the machine's clock.
 *
 * LD_PRELOAD=libwallclockshift.so WALL_CLOCK_SHIFT_FILE=FILE program...
 *
 * FILE holds one signed 64-bit count of nanoseconds, in the machine's byte
 * order, which every CLOCK_REALTIME reading of the program (clock_gettime,
 * gettimeofday, time) gets added; the test rewrites it to step the clock
 * while the program runs.  The file is mapped once, at load.  The library
 * takes itself out of LD_PRELOAD, so the program's children read the real
 * clock.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

typedef int (*ClockGetTime)(clockid_t, struct timespec *);

/* With 64-bit time on a 32-bit system, clock_gettime is the C library's
 * __clock_gettime64, and the declaration below defines that name. */
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define REAL_CLOCK_GETTIME "__clock_gettime64"
#else
#define REAL_CLOCK_GETTIME "clock_gettime"
#endif

static ClockGetTime gRealClockGetTime;
static const volatile int64_t *gShift;

__attribute__((constructor)) static void Load(void)
{
    gRealClockGetTime = (ClockGetTime)dlsym(RTLD_NEXT, REAL_CLOCK_GETTIME);
    const char *path = getenv("WALL_CLOCK_SHIFT_FILE");
    if (path != NULL) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            void *mapped = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED)
                gShift = (const volatile int64_t *)mapped;
            close(fd);
        }
    }
    unsetenv("LD_PRELOAD");
}

static void Shift(struct timespec *ts)
{
    if (gShift == NULL)
        return;
    int64_t nanoseconds = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec + *gShift;
    ts->tv_sec = (time_t)(nanoseconds / 1000000000);
    ts->tv_nsec = (long)(nanoseconds % 1000000000);
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000;
        ts->tv_sec -= 1;
    }
}

EXPORTED int clock_gettime(clockid_t clock, struct timespec *ts)
{
    if (gRealClockGetTime == NULL)
        return -1;
    int result = gRealClockGetTime(clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        Shift(ts);
    return result;
}

EXPORTED int gettimeofday(struct timeval *restrict tv, void *restrict zone)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = (suseconds_t)(now.tv_nsec / 1000);
    return 0;
}

EXPORTED time_t time(time_t *out)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return (time_t)-1;
    if (out != NULL)
        *out = now.tv_sec;
    return now.tv_sec;
}
