/*
 * OBLog.cpp - log lines and OBShow.
 *
 * A line is formatted into a stack buffer (the heap only for long lines)
 * and leaves in one write(), so lines of processes sharing the descriptor
 * do not interleave.
 */
#include "OBPrivate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

namespace {

int32_t gThreshold = 0;
int gDescriptor = STDERR_FILENO;

/* Owns a text buffer on the stack of its user. */
class LineBuffer {
public:
    LineBuffer() { __OBTextBufferInit(&buffer_, stack_, sizeof stack_); }
    ~LineBuffer() { __OBTextBufferFree(&buffer_); }
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;

    __OBTextBuffer *get() { return &buffer_; }
    const char *bytes() const { return buffer_.bytes; }
    size_t length() const { return buffer_.length; }

private:
    char stack_[512];
    __OBTextBuffer buffer_;
};

/* "2026-12-16 16:05:01.123 Tev2UI[1234]: " in local time. */
void AppendPrefix(__OBTextBuffer *buffer)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    char stamp[64] = "";
    if (localtime_r(&now.tv_sec, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[160];
    int length = std::snprintf(prefix, sizeof prefix, "%s.%03ld %s[%ld]: ", stamp, long(now.tv_nsec / 1000000),
                               program_invocation_short_name, long(getpid()));
    if (length > 0)
        __OBTextBufferAppend(buffer, prefix, std::min(size_t(length), sizeof prefix - 1));
}

void EndLine(__OBTextBuffer *buffer)
{
    if (buffer->length == 0 || buffer->bytes[buffer->length - 1] != '\n')
        __OBTextBufferAppend(buffer, "\n", 1);
}

void WriteAll(const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = write(gDescriptor, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes += written;
        length -= size_t(written);
    }
}

void WriteLine(const char *format, va_list arguments, bool toSyslog)
{
    if (format == nullptr)
        return;
    LineBuffer line;
    AppendPrefix(line.get());
    size_t messageStart = line.length();
    __OBFormatAppend(line.get(), format, std::strlen(format), arguments);
    /* A directive that could not be formatted ends the text early; what
     * came before it is still worth a line. */
    line.get()->failed = false;
    EndLine(line.get());
    if (line.length() == 0)
        return;
    WriteAll(line.bytes(), line.length());
    if (toSyslog) {
        size_t messageLength = line.length() - messageStart;
        if (messageLength > 0 && line.bytes()[line.length() - 1] == '\n')
            messageLength--; /* syslog ends its own records */
        syslog(LOG_ERR, "%.*s", int(std::min(messageLength, size_t(INT_MAX))), line.bytes() + messageStart);
    }
}

} // namespace

void OBLog(int32_t level, const char *format, ...)
{
    if (level < gThreshold)
        return;
    va_list arguments;
    va_start(arguments, format);
    WriteLine(format, arguments, false);
    va_end(arguments);
}

void OBLogv(int32_t level, const char *format, va_list arguments)
{
    if (level < gThreshold)
        return;
    WriteLine(format, arguments, false);
}

/* For failures someone must hear of: written and sent to syslog at any level. */
void OBSysLog(int32_t, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteLine(format, arguments, true);
    va_end(arguments);
}

void OBShow(OBTypeRef object)
{
    LineBuffer text;
    __OBAppendDescription(text.get(), object);
    __OBTextBufferAppend(text.get(), "\n", 1);
    if (!text.get()->failed)
        WriteAll(text.bytes(), text.length());
}

int32_t OBLogGetThreshold(void)
{
    return gThreshold;
}

void OBLogSetThreshold(int32_t threshold)
{
    gThreshold = threshold;
}

void OBLogSetDescriptor(int fd)
{
    gDescriptor = fd >= 0 ? fd : STDERR_FILENO;
}
