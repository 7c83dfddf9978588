/*
 * OBLog.h - log lines and showing objects.
 *
 * OBLog(level, format, ...) writes one line to standard error, prefixed
 * with the local time, when `level` is at or above the log threshold
 * (0 unless changed with OBLogSetThreshold).  A process that passes its
 * verbosity as the level (-1 by default, +1 per -v) thus stays quiet by
 * default and talks from one -v on.  A final newline is added when the
 * format has none.  OBSysLog writes the same line and also sends it to
 * syslog, whatever the level.  OBShow writes an object's description.
 */
#ifndef OB_LOG_H
#define OB_LOG_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

OB_EXPORT void OBLog(int32_t level, const char *format, ...);
OB_EXPORT void OBLogv(int32_t level, const char *format, va_list arguments);
OB_EXPORT void OBSysLog(int32_t level, const char *format, ...);
OB_EXPORT void OBShow(OBTypeRef object);

OB_EXPORT int32_t OBLogGetThreshold(void);
OB_EXPORT void OBLogSetThreshold(int32_t threshold);
/* Lines go to this descriptor (standard error unless changed). */
OB_EXPORT void OBLogSetDescriptor(int fd);

OB_EXTERN_C_END

#endif
