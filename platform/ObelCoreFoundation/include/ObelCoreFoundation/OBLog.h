/* SPDX-License-Identifier: MIT */
/*
 * OBLog.h - log lines and showing objects.
 *
 * OBLog(level, format, ...) writes one line to standard error, prefixed
 * with the local time, when `level` is at or above the log threshold
 * (0 unless changed with OBLogSetThreshold).  A process that passes its
 * verbosity as the level (-1 by default, +1 per -v) thus stays quiet by
 * default and talks from one -v on.  A final newline is added when the
 * format has none.  OBSysLog writes the same line and also sends it to
 * syslog, whatever the level.  OBLogPerror writes what perror would
 * ("text: <strerror(errno)>"), without a time stamp.  OBShow writes an
 * object's description.
 *
 * When the descriptor is the journal's stream ("JOURNAL_STREAM" names
 * its device and inode), each line of OBLog, OBSysLog and OBLogPerror
 * starts with its syslog priority instead of the time stamp and the
 * program's name: "<6>" for OBLog, "<3>" for the failures of OBSysLog
 * (which then go to the journal once, not also through syslog) and
 * OBLogPerror.  Where lines go is looked at again after
 * OBLogSetDescriptor.
 */
#ifndef OB_LOG_H
#define OB_LOG_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

OB_EXPORT void OBLog(int32_t level, const char *format, ...);
OB_EXPORT void OBLogv(int32_t level, const char *format, va_list arguments);
OB_EXPORT void OBSysLog(int32_t level, const char *format, ...);
/* Leaves errno as it found it. */
OB_EXPORT void OBLogPerror(const char *text);
OB_EXPORT void OBShow(OBTypeRef object);

OB_EXPORT int32_t OBLogGetThreshold(void);
OB_EXPORT void OBLogSetThreshold(int32_t threshold);
/* Lines go to this descriptor (standard error unless changed); a
 * negative one means standard error again. */
OB_EXPORT void OBLogSetDescriptor(int fd);
/* The descriptor lines go to when it is the journal's stream, else -1:
 * for a program that writes a line of another priority ("<4>") itself. */
OB_EXPORT int OBLogGetJournalDescriptor(void);

OB_EXTERN_C_END

#endif
