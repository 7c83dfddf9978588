// SPDX-License-Identifier: MIT
/*
 * Journal.cpp - repeated failures said once, and warnings.
 */
#include "Journal.h"

#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

/* ---- The record ---- */

bool RepeatedFailureCount(RepeatedFailure *record, const char *what, int error)
{
    // The text is compared by address, not by content, so a step counts as the same kind only when
    // it passes the same constant string each time.
    const bool sameKind = record->failures > 0 && record->what == what && record->error == error;
    record->failures++;
    if (sameKind) {
        record->unsaid++;
        return false;
    }
    const double now = OBClockGetMonotonicTime();
    // A change of kind within a run leaves the start time and the total alone; only the unsaid
    // count begins again.
    if (record->failures == 1)
        record->started = now;
    record->what = what;
    record->error = error;
    record->unsaid = 0;
    record->lastLine = now;
    return true;
}

uint64_t RepeatedFailureTakeSummary(RepeatedFailure *record, double *seconds)
{
    if (record->unsaid == 0)
        return 0;
    const double now = OBClockGetMonotonicTime();
    // With failures at 0, 10 and 20 s, a check at 59 s returns 0 and one at 60 s returns 2, while
    // the run's total stays 3.
    if (now - record->lastLine < kRepeatedFailureSummaryInterval)
        return 0;
    const uint64_t unsaid = record->unsaid;
    *seconds = now - record->lastLine;
    record->unsaid = 0;
    record->lastLine = now;
    return unsaid;
}

uint64_t RepeatedFailureEnd(RepeatedFailure *record)
{
    const uint64_t failures = record->failures;
    // Clearing the whole record makes the next failure the first of a new run, so it is said at
    // once.
    if (failures > 0)
        *record = RepeatedFailure{};
    return failures;
}

/* ---- The lines ---- */

void JournalPerrorRepeated(RepeatedFailure *record, const char *what)
{
    if (RepeatedFailureCount(record, what, errno))
        OBLogPerror(what);
}

void JournalSummarizeRepeated(RepeatedFailure *record)
{
    double seconds = 0;
    const uint64_t unsaid = RepeatedFailureTakeSummary(record, &seconds);
    if (unsaid == 0)
        return;
    char text[256];
    std::snprintf(text, sizeof text, "%s (%llu more times in %.0f s)", record->what,
                  static_cast<unsigned long long>(unsaid), seconds);
    // OBLogPerror takes its reason from errno, so the recorded error stands in for the call and
    // the caller's value is put back afterwards.
    const int error = errno;
    errno = record->error;
    OBLogPerror(text);
    errno = error;
}

void JournalEndRepeated(RepeatedFailure *record, int32_t level, const char *device)
{
    const uint64_t failures = RepeatedFailureEnd(record);
    if (failures > 0)
        JournalWarning(level, "%s answers again after %llu failure%s", device,
                       static_cast<unsigned long long>(failures), failures == 1 ? "" : "s");
}

void JournalWarning(int32_t level, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int journal = level >= OBLogGetThreshold() ? OBLogGetJournalDescriptor() : -1;
    if (journal < 0) {
        OBLogv(level, format, arguments);
    } else {
        /* The journal reads the priority off the line's start. */
        char line[512] = "<4>";
        int length = std::vsnprintf(line + 3, sizeof line - 4, format, arguments);
        // vsnprintf returns the uncut length, so it is capped at the 507 characters that fit: for
        // 600, end is 510, the newline replaces the NUL there and 511 bytes go out.
        size_t end = length < 0 ? 3 : 3 + std::min(size_t(length), sizeof line - 5);
        if (end > 3 && line[end - 1] != '\n')
            line[end++] = '\n';
        // An empty or failed format leaves only the priority, and nothing is written.
        if (end > 3) {
            ssize_t written = write(journal, line, end);
            (void)written; /* a log line that could not go out has nowhere else to go */
        }
    }
    va_end(arguments);
}
