// SPDX-License-Identifier: MIT
/*
 * OBLog.cpp - log lines and OBShow.
 *
 * A line is formatted into a stack buffer (the heap only for long lines)
 * and leaves in one write(), so lines of processes sharing the descriptor
 * do not interleave.
 *
 * When the descriptor is the journal's stream (systemd names it in
 * "JOURNAL_STREAM" as "<device>:<inode>"), a line starts with its syslog
 * priority ("<3>", "<6>") instead of a time stamp and the program's
 * name: the journal keeps both, and reads the priority off the line.  A
 * line for syslog then goes to the stream alone, since syslog would hand
 * the journal the same failure a second time.
 */
#include "OBPrivate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int32_t gThreshold = 0;
int gDescriptor = STDERR_FILENO;

/* Whether gDescriptor is the journal's stream: found at the first line
 * after the descriptor was set. */
enum class Destination { Unknown, Plain, Journal };
Destination gDestination = Destination::Unknown;

bool IsJournalStream(int fd)
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    char end = '\0';
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat status;
    return fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

bool ToJournal(void)
{
    if (gDestination == Destination::Unknown)
        gDestination = IsJournalStream(gDescriptor) ? Destination::Journal : Destination::Plain;
    return gDestination == Destination::Journal;
}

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

/* "2026-12-16 16:05:01.123 Tev2UI[1234]: " in local time; for the
 * journal "<6>", the priority alone. */
void AppendPrefix(__OBTextBuffer *buffer, int priority)
{
    if (ToJournal()) {
        char prefix[8];
        int length = std::snprintf(prefix, sizeof prefix, "<%d>", priority);
        __OBTextBufferAppend(buffer, prefix, size_t(length));
        return;
    }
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
    AppendPrefix(line.get(), toSyslog ? LOG_ERR : LOG_INFO);
    size_t messageStart = line.length();
    __OBFormatAppend(line.get(), format, std::strlen(format), arguments);
    /* A directive that could not be formatted ends the text early; what
     * came before it is still worth a line. */
    line.get()->failed = false;
    EndLine(line.get());
    if (line.length() == 0)
        return;
    WriteAll(line.bytes(), line.length());
    if (toSyslog && !ToJournal()) {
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

void OBLogPerror(const char *text)
{
    const int error = errno;
    LineBuffer line;
    if (ToJournal())
        AppendPrefix(line.get(), LOG_ERR);
    if (text != nullptr && text[0] != '\0') {
        __OBTextBufferAppend(line.get(), text, std::strlen(text));
        __OBTextBufferAppend(line.get(), ": ", 2);
    }
    const char *message = std::strerror(error);
    __OBTextBufferAppend(line.get(), message, std::strlen(message));
    __OBTextBufferAppend(line.get(), "\n", 1);
    if (!line.get()->failed)
        WriteAll(line.bytes(), line.length());
    errno = error;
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

int OBLogGetJournalDescriptor(void)
{
    return ToJournal() ? gDescriptor : -1;
}

void OBLogSetDescriptor(int fd)
{
    gDescriptor = fd >= 0 ? fd : STDERR_FILENO;
    gDestination = Destination::Unknown;
}
