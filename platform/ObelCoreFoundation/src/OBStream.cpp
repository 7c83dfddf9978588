// SPDX-License-Identifier: MIT
/*
 * OBStream.cpp - read and write streams over file descriptors they own.
 *
 * Both kinds share one layout: the descriptor (-1 once closed) and
 * whether it is a socket.  Reads and writes are retried after EINTR; a
 * write goes on until everything is written or the descriptor fails.
 *
 * Writing to a pipe or socket whose reader has gone must not end the
 * process with SIGPIPE: sockets are written with MSG_NOSIGNAL, other
 * descriptors with SIGPIPE held back for the call, and a SIGPIPE the
 * write raised is taken off again, so the caller just sees EPIPE.
 */
#include "OBPrivate.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct __OBFDStream {
    OBRuntimeBase base;
    int fd;
    bool isSocket;
};

struct __OBReadStream : __OBFDStream {};
struct __OBWriteStream : __OBFDStream {};

namespace {

void CloseStream(__OBFDStream *stream)
{
    if (stream->fd < 0)
        return;
    /* Linux frees the descriptor even when close reports EINTR: never retry. */
    close(stream->fd);
    stream->fd = -1;
}

void StreamFinalize(OBTypeRef object)
{
    CloseStream(const_cast<__OBFDStream *>(static_cast<const __OBFDStream *>(object)));
}

const OBRuntimeClass kReadStreamClass = {
    0, "OBReadStream", sizeof(__OBReadStream), nullptr, StreamFinalize, nullptr, nullptr, nullptr,
};
const OBRuntimeClass kWriteStreamClass = {
    0, "OBWriteStream", sizeof(__OBWriteStream), nullptr, StreamFinalize, nullptr, nullptr, nullptr,
};

bool IsSocket(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

/* A stream on the descriptor, or NULL (the descriptor then closed: it was
 * handed over either way). */
__OBFDStream *CreateStream(OBAllocatorRef allocator, OBTypeID typeID, int fd)
{
    auto *stream =
        const_cast<__OBFDStream *>(static_cast<const __OBFDStream *>(__OBCreateInstance(allocator, typeID, 0)));
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
    stream->fd = fd;
    stream->isSocket = IsSocket(fd);
    return stream;
}

bool SigpipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

ssize_t WriteWithoutSigpipe(const __OBFDStream *stream, const uint8_t *bytes, size_t length)
{
    if (stream->isSocket)
        return send(stream->fd, bytes, length, MSG_NOSIGNAL);
    sigset_t pipeSet, saved;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
    bool wasPending = SigpipePending();
    ssize_t written = write(stream->fd, bytes, length);
    int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        const timespec noWait{};
        sigtimedwait(&pipeSet, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return written;
}

/* Largest count handed to one read or write. */
size_t ChunkSize(OBIndex length)
{
    return size_t(length) < size_t(SSIZE_MAX) ? size_t(length) : size_t(SSIZE_MAX);
}

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBReadStreamTypeID, kReadStreamClass);
OB_REGISTER_BUILTIN_CLASS(_kOBWriteStreamTypeID, kWriteStreamClass);

OBTypeID OBReadStreamGetTypeID(void)
{
    return _kOBReadStreamTypeID;
}

OBTypeID OBWriteStreamGetTypeID(void)
{
    return _kOBWriteStreamTypeID;
}

void OBStreamCreatePairWithSocket(OBAllocatorRef allocator, int sock, OBReadStreamRef *readStream,
                                  OBWriteStreamRef *writeStream)
{
    if (readStream != nullptr)
        *readStream = nullptr;
    if (writeStream != nullptr)
        *writeStream = nullptr;
    if (sock < 0 || (readStream == nullptr && writeStream == nullptr))
        return;
    int writeFD = sock;
    if (readStream != nullptr && writeStream != nullptr) {
        /* Each stream owns and closes its own descriptor; the duplicate
         * keeps the original's close-on-exec setting. */
        int fdFlags = fcntl(sock, F_GETFD);
        writeFD = fcntl(sock, fdFlags > 0 && (fdFlags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
        if (writeFD < 0)
            writeStream = nullptr;
    }
    if (readStream != nullptr)
        *readStream = static_cast<OBReadStreamRef>(CreateStream(allocator, _kOBReadStreamTypeID, sock));
    if (writeStream != nullptr)
        *writeStream = static_cast<OBWriteStreamRef>(CreateStream(allocator, _kOBWriteStreamTypeID, writeFD));
}

bool OBReadStreamOpen(OBReadStreamRef stream)
{
    return __OBIsKind(stream, _kOBReadStreamTypeID) && stream->fd >= 0;
}

void OBReadStreamClose(OBReadStreamRef stream)
{
    if (__OBIsKind(stream, _kOBReadStreamTypeID))
        CloseStream(stream);
}

OBIndex OBReadStreamRead(OBReadStreamRef stream, uint8_t *buffer, OBIndex bufferLength)
{
    if (!__OBIsKind(stream, _kOBReadStreamTypeID) || stream->fd < 0 || buffer == nullptr || bufferLength < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t got = read(stream->fd, buffer, ChunkSize(bufferLength));
        if (got >= 0)
            return OBIndex(got);
        if (errno != EINTR)
            return -1;
    }
}

bool OBWriteStreamOpen(OBWriteStreamRef stream)
{
    return __OBIsKind(stream, _kOBWriteStreamTypeID) && stream->fd >= 0;
}

void OBWriteStreamClose(OBWriteStreamRef stream)
{
    if (__OBIsKind(stream, _kOBWriteStreamTypeID))
        CloseStream(stream);
}

/* A failure after some bytes went out returns that count; the next write
 * reports the failure. */
OBIndex OBWriteStreamWrite(OBWriteStreamRef stream, const uint8_t *buffer, OBIndex bufferLength)
{
    if (!__OBIsKind(stream, _kOBWriteStreamTypeID) || stream->fd < 0 || buffer == nullptr || bufferLength < 0) {
        errno = EBADF;
        return -1;
    }
    OBIndex done = 0;
    while (done < bufferLength) {
        ssize_t written = WriteWithoutSigpipe(stream, buffer + done, ChunkSize(bufferLength - done));
        if (written > 0) {
            done += OBIndex(written);
        } else if (written == 0) {
            break;
        } else if (errno != EINTR) {
            return done > 0 ? done : -1;
        }
    }
    return done;
}
