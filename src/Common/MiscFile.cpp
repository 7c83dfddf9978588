// SPDX-License-Identifier: MIT
/*
 * MiscFile.cpp - helpers between the object library and the system: whole
 * files under flock, path strings, strings for system calls, and commands
 * run as a pair of streams.
 */
#include <Common/Misc.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <span>

namespace {

constexpr OBStringEncoding __kEncoding = kOBStringEncodingUTF8;
/* Readers grow their data object by this much per read. */
constexpr OBIndex __kReadStep = 8192;

/* Owns one file descriptor: closed when the holder goes, unless handed on. */
class __Descriptor {
public:
    explicit __Descriptor(int fd = -1) : fd_(fd) {}
    ~__Descriptor() { reset(); }
    __Descriptor(const __Descriptor &) = delete;
    __Descriptor &operator=(const __Descriptor &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct __Pipe {
    __Descriptor read;
    __Descriptor write;

    bool open()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

void __SetError(OBErrorRef *error, OBStringRef message)
{
    if (error != nullptr)
        *error = _ErrorCreatePosixError(nullptr, message);
}

/* Reads with `read` (bytes read, 0 at the end, negative on failure) into a
 * new data object; NULL when a read fails. */
template <typename Read>
OBDataRef __DataCreateByReading(Read read)
{
    OBHolder<OBMutableDataRef> data(OBDataCreateMutable(nullptr, 0));
    if (!data)
        return nullptr;
    OBIndex length = 0;
    for (;;) {
        OBDataSetLength(data.get(), length + __kReadStep);
        if (OBDataGetLength(data.get()) != length + __kReadStep)
            return nullptr; // no memory for the next step
        OBIndex count = read(OBDataGetMutableBytePtr(data.get()) + length, __kReadStep);
        if (count == 0)
            break;
        if (count < 0)
            return nullptr;
        length += count;
    }
    OBDataSetLength(data.get(), length);
    return data.release();
}

/* ---- Files ---- */

int __FileOpen(OBStringRef path, int flags, OBErrorRef *error)
{
    const char *text = OBStringGetCStringPtr(path, __kEncoding);
    int fd = open(text, flags, 0644);
    if (fd < 0 && error != nullptr) {
        OBHolder<OBStringRef> message(
            OBStringCreateWithFormat(nullptr, nullptr, OBSTR("Unable to open file: %s"), text));
        __SetError(error, message.get());
    }
    return fd;
}

bool __FileLock(int fd, int operation, OBErrorRef *error)
{
    if (flock(fd, operation) == 0)
        return true;
    __SetError(error, OBSTR("Unable to lock file"));
    return false;
}

bool __FileWriteAll(int fd, std::span<const uint8_t> bytes, OBErrorRef *error)
{
    while (!bytes.empty()) {
        ssize_t count = write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            __SetError(error, OBSTR("Unable to write to file"));
            return false;
        }
        if (count == 0) {
            __SetError(error, OBSTR("End of file reached"));
            return false;
        }
        bytes = bytes.subspan(size_t(count));
    }
    return true;
}

/* ---- Strings ---- */

OBStringRef __StringCreateCStringCopy(OBAllocatorRef allocator, OBStringRef string)
{
    if (string == nullptr)
        return nullptr;
    if (allocator == nullptr)
        allocator = OBAllocatorGetDefault();
    OBIndex size = OBStringGetMaximumSizeForEncoding(OBStringGetLength(string), __kEncoding) + 1;
    auto *buffer = static_cast<char *>(OBAllocatorAllocate(allocator, size, 0));
    if (buffer == nullptr)
        return nullptr;
    // A string holding U+0000 has no C string form: no copy rather than a
    // cut or empty one.
    if (!OBStringGetCString(string, buffer, size, __kEncoding)) {
        OBAllocatorDeallocate(allocator, buffer);
        return nullptr;
    }
    return OBStringCreateWithCStringNoCopy(allocator, buffer, __kEncoding, allocator);
}

/* ---- Commands ---- */

/* The texts and the NULL-terminated vector of a command line: entry 0 the
 * file to run, then the program's argument vector.  They live on the stack
 * while they fit, so that the usual command allocates nothing; larger ones
 * take memory from the default allocator, given back with the holder. */
class __CommandLine {
public:
    __CommandLine() = default;
    __CommandLine(const __CommandLine &) = delete;
    __CommandLine &operator=(const __CommandLine &) = delete;
    ~__CommandLine()
    {
        if (text_ != stackText_)
            OBAllocatorDeallocate(allocator_, text_);
        if (vector_ != stackVector_)
            OBAllocatorDeallocate(allocator_, vector_);
    }

    bool make(OBStringRef command, OBArrayRef arguments)
    {
        OBIndex count = OBArrayGetCount(arguments);
        OBIndex textSize = __TextSize(command);
        for (OBIndex i = 0; i < count; i++)
            textSize += __TextSize(__Argument(arguments, i));
        if (!reserve(textSize, count + 2))
            return false;
        if (!append(command))
            return false;
        for (OBIndex i = 0; i < count; i++) {
            if (!append(__Argument(arguments, i)))
                return false;
        }
        vector_[entries_] = nullptr;
        return true;
    }

    const char *file() const { return vector_[0]; }
    char *const *argv() const { return vector_ + 1; }

private:
    static constexpr OBIndex kStackTextSize = 1024;
    static constexpr OBIndex kStackVectorCount = 16;

    static OBStringRef __Argument(OBArrayRef arguments, OBIndex index)
    {
        return static_cast<OBStringRef>(OBArrayGetValueAtIndex(arguments, index));
    }
    static OBIndex __TextSize(OBStringRef string)
    {
        return OBStringGetMaximumSizeOfFileSystemRepresentation(string) + 4;
    }

    bool reserve(OBIndex textSize, OBIndex vectorCount)
    {
        allocator_ = OBAllocatorGetDefault();
        if (textSize > kStackTextSize) {
            text_ = static_cast<char *>(OBAllocatorAllocate(allocator_, textSize, 0));
            if (text_ == nullptr) {
                text_ = stackText_;
                return false;
            }
            textSize_ = textSize;
        }
        if (vectorCount > kStackVectorCount) {
            vector_ = static_cast<char **>(OBAllocatorAllocate(allocator_, vectorCount * OBIndex(sizeof(char *)), 0));
            if (vector_ == nullptr) {
                vector_ = stackVector_;
                return false;
            }
        }
        return true;
    }

    /* The string's path text goes into the next entry; false when it has
     * no such form (not a string, or holding U+0000). */
    bool append(OBStringRef string)
    {
        char *slot = text_ + textUsed_;
        if (!OBStringGetFileSystemRepresentation(string, slot, textSize_ - textUsed_))
            return false;
        vector_[entries_++] = slot;
        textUsed_ += OBIndex(std::strlen(slot)) + 1;
        return true;
    }

    char stackText_[kStackTextSize];
    char *stackVector_[kStackVectorCount];
    OBAllocatorRef allocator_ = nullptr;
    char *text_ = stackText_;
    OBIndex textSize_ = kStackTextSize;
    OBIndex textUsed_ = 0;
    char **vector_ = stackVector_;
    OBIndex entries_ = 0;
};

/* A stream on the descriptor, or NULL; either way the descriptor is the
 * stream library's now (it closes the descriptor of a stream it cannot make). */
OBReadStreamRef __ReadStreamCreate(__Descriptor &descriptor)
{
    OBReadStreamRef stream = nullptr;
    OBStreamCreatePairWithSocket(nullptr, descriptor.release(), &stream, nullptr);
    return stream;
}

OBWriteStreamRef __WriteStreamCreate(__Descriptor &descriptor)
{
    OBWriteStreamRef stream = nullptr;
    OBStreamCreatePairWithSocket(nullptr, descriptor.release(), nullptr, &stream);
    return stream;
}

/* Descriptor 2 stays taken, by /dev/null, so that a file the command opens
 * never becomes its standard error; the command's error output is dropped. */
void __RedirectStandardErrorToNull()
{
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) {
        close(STDERR_FILENO);
        return;
    }
    if (null != STDERR_FILENO) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

/* In the child: `in` becomes standard input, `out` standard output, every
 * other pipe end is closed, and the command replaces the process. */
[[noreturn]] void __CommandExec(const __CommandLine &commandLine, int in, int out, std::span<const int, 4> pipeEnds)
{
    // With a standard descriptor closed in the parent a pipe end can itself
    // be 0 or 1: keep the output end from being replaced by the input end.
    int outCopy = out == STDIN_FILENO ? dup(out) : out;
    if (outCopy < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(outCopy, STDOUT_FILENO) < 0)
        _exit(127);
    for (int end : pipeEnds) {
        if (end > STDOUT_FILENO)
            close(end);
    }
    if (outCopy != out && outCopy > STDOUT_FILENO)
        close(outCopy);
    __RedirectStandardErrorToNull();
    TevResetSignalsForExec();
    execvp(commandLine.file(), commandLine.argv());
    _exit(127);
}

} // namespace

/* ---- Files ---- */

OBDataRef _URLReadData(OBURLRef url, OBErrorRef *error)
{
    OBHolder<OBStringRef> path(_URLCreateStringWithFileSystemRepresentation(nullptr, url));
    if (!path)
        return nullptr;
    __Descriptor file(__FileOpen(path.get(), O_RDONLY, error));
    if (!file.valid() || !__FileLock(file.get(), LOCK_SH, error))
        return nullptr;
    OBDataRef data = __DataCreateByReading(
        [fd = file.get()](uint8_t *buffer, OBIndex size) { return OBIndex(read(fd, buffer, size_t(size))); });
    if (data == nullptr)
        __SetError(error, OBSTR("Unable to read from file"));
    return data;
}

bool _URLWriteData(OBURLRef url, OBDataRef data, bool append, OBErrorRef *error)
{
    OBHolder<OBStringRef> path(_URLCreateStringWithFileSystemRepresentation(nullptr, url));
    if (!path)
        return false;
    __Descriptor file(__FileOpen(path.get(), O_RDWR | O_CREAT | (append ? O_APPEND : 0), error));
    if (!file.valid() || !__FileLock(file.get(), LOCK_EX, error))
        return false;
    // Truncated only under the lock, so that no reader sees the file cut.
    if (!append && ftruncate(file.get(), 0) != 0) {
        __SetError(error, OBSTR("Unable to truncate file"));
        return false;
    }
    std::span<const uint8_t> bytes(OBDataGetBytePtr(data), size_t(OBDataGetLength(data)));
    return __FileWriteAll(file.get(), bytes, error);
}

/* ---- Strings ---- */

OBStringRef _URLCreateStringWithFileSystemRepresentation(OBAllocatorRef allocator, OBURLRef url)
{
    uint8_t buffer[1024];
    // The buffer holds a path only when the call succeeds.
    if (!OBURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer))
        return nullptr;
    OBStringRef result = OBStringCreateWithCString(allocator, reinterpret_cast<const char *>(buffer), __kEncoding);
    if (result == nullptr)
        return nullptr; // not UTF-8
    _OBAssert("_URLCreateStringWithFileSystemRepresentation", "src/Common/Misc", 93,
              OBStringGetCStringPtr(result, kOBStringEncodingUTF8) != NULL,
              "OBStringGetCStringPtr(result, kOBStringEncodingUTF8) != NULL");
    return result;
}

OBStringRef _StringCreateCStringCopy(OBAllocatorRef allocator, OBStringRef string)
{
    const OBStringEncoding encoding = __kEncoding;
    OBStringRef result = OBStringGetCStringPtr(string, encoding) != nullptr
                             ? static_cast<OBStringRef>(OBRetain(string))
                             : __StringCreateCStringCopy(allocator, string);
    if (result == nullptr)
        return nullptr;
    _OBAssert("_StringCreateCStringCopy", "src/Common/Misc", 81, OBStringGetCStringPtr(result, encoding) != NULL,
              "OBStringGetCStringPtr(result, encoding) != NULL");
    return result;
}

/* ---- Commands ---- */

bool _StreamCreateByExecutingCommand(OBStringRef command, OBArrayRef arguments, OBReadStreamRef *readStream,
                                     OBWriteStreamRef *writeStream, int32_t *pid)
{
    __CommandLine commandLine;
    if (!commandLine.make(command, arguments))
        return false;

    __Pipe input;  // the child reads its standard input from it
    __Pipe output; // the child writes its standard output to it
    if (!input.open() || !output.open())
        return false;
    const int pipeEnds[4] = {input.read.get(), input.write.get(), output.read.get(), output.write.get()};

    // The parent's streams are made before the fork, so that nothing is
    // started when they cannot be made.
    OBHolder<OBReadStreamRef> reader(readStream != nullptr ? __ReadStreamCreate(output.read) : nullptr);
    if (readStream != nullptr && !reader)
        return false;
    OBHolder<OBWriteStreamRef> writer(writeStream != nullptr ? __WriteStreamCreate(input.write) : nullptr);
    if (writeStream != nullptr && !writer)
        return false;

    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        __CommandExec(commandLine, input.read.get(), output.write.get(), pipeEnds);

    // The child's ends close, and the command line's memory goes back, on return.
    if (readStream != nullptr)
        *readStream = reader.release();
    if (writeStream != nullptr)
        *writeStream = writer.release();
    if (pid != nullptr)
        *pid = int32_t(child);
    return true;
}

OBDataRef _StreamCreateData(OBReadStreamRef stream)
{
    return __DataCreateByReading(
        [stream](uint8_t *buffer, OBIndex size) { return OBReadStreamRead(stream, buffer, size); });
}
