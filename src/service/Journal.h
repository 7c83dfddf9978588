/* SPDX-License-Identifier: MIT */
/*
 * Journal.h - what the service tells its log about failures that repeat,
 * and its warnings.
 *
 * A device without its panel fails the same access at every tick, and a
 * database that went away fails every read: said each time, that is
 * thousands of lines a minute on a device's flash.  A RepeatedFailure
 * keeps one kind of failure so that it is said when it starts, then at
 * most once a minute with the count since the last line, and once when it
 * ends.  Counting a failure costs neither an allocation nor a system call;
 * the clock is read when a failure starts and at the summary check, and
 * only while failures wait to be said.
 *
 * This module calls no other module of the service (the level of a line
 * is given by the caller).
 */
#ifndef TEV2UI_JOURNAL_H
#define TEV2UI_JOURNAL_H

#include <cstdint>

/* One kind of failure: `what` is the text of the step that failed (a
 * constant string), `error` its errno.  The times are on the monotonic
 * clock (OBClockGetMonotonicTime). */
struct RepeatedFailure {
    const char *what = nullptr;
    int error = 0;
    uint64_t failures = 0; /* since the run of failures started; 0 at rest */
    uint64_t unsaid = 0;   /* since the last line */
    double started = 0;    /* the first failure of the run */
    double lastLine = 0;   /* the last line said */
};

/* The least time between two lines of one run, in seconds. */
constexpr double kRepeatedFailureSummaryInterval = 60.0;

/* Counts one failure; true when it is to be said now: the first of a run,
 * or one of another kind than the last (another step or errno), which
 * then stands for the run. */
bool RepeatedFailureCount(RepeatedFailure *record, const char *what, int error);
/* The failures not said yet, when a minute or more has passed since the
 * last line (0 otherwise, and then the record is left alone): they count
 * as said from now, and *seconds is the time since that line. */
uint64_t RepeatedFailureTakeSummary(RepeatedFailure *record, double *seconds);
/* An access that worked: the failures of the run it ends (0 when there
 * was none); the record is at rest again. */
uint64_t RepeatedFailureEnd(RepeatedFailure *record);
inline bool RepeatedFailureIsFailing(const RepeatedFailure *record)
{
    return record->failures > 0;
}

/* ---- The lines ---- */

/* A failed step, errno telling why: counted, and written as perror would
 * when the run starts or changes kind.  Leaves errno as it found it. */
void JournalPerrorRepeated(RepeatedFailure *record, const char *what);
/* When a minute has passed with failures unsaid: one line, in perror's
 * form, with their count ("Unable to open /dev/mem (2999 more times in
 * 60 s): No such file or directory"). */
void JournalSummarizeRepeated(RepeatedFailure *record);
/* An access to `device` that worked: ends the run, if any, with the
 * warning "DEVICE answers again after N failures". */
void JournalEndRepeated(RepeatedFailure *record, int32_t level, const char *device);

/* A warning: a line like OBLog's at `level`, with the priority "<4>"
 * when the log is the journal. */
void JournalWarning(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
