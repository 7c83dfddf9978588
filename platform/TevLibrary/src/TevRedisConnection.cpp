/*
 * TevRedisConnection.cpp - one blocking connection to the Redis server,
 * over hiredis.  Objects in, objects out: every argument is sent
 * byte-exact with its length (never through a formatted command line), and
 * every reply becomes an object of the caller's default allocator.
 */
#include <TevLibrary/TevRedisConnection.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

struct __TevRedisConnection {
    OBRuntimeBase base;
    redisContext *context;
    double quietUntil;   /* monotonic seconds; see Send */
    uint32_t reconnects; /* connections made again since the first */
};

namespace {

constexpr int kStackArguments = 16;
constexpr size_t kNumberTextSize = 40;

timeval TimeoutOf(double seconds)
{
    timeval tv;
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
    return tv;
}

/* hiredis takes its timeouts as a struct timeval by value, laid out as
 * hiredis was built: on a 32-bit system whose libraries keep a 32-bit
 * time_t our 64-bit one is misread (a connect that failed is taken for a
 * connection, reply timeouts become arbitrary).  So no timeval is handed
 * to hiredis: the socket timeouts are set on its descriptor here, and a
 * connect is waited for with poll. */
bool SetCommandTimeout(redisContext *context)
{
    timeval tv = TimeoutOf(kTevRedisCommandTimeout);
    return setsockopt(context->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(context->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

/* Waits at most the connect timeout for a non-blocking connect to complete,
 * then makes the context the blocking one that hiredis's own blocking
 * connect gives. */
bool WaitConnected(redisContext *context)
{
    pollfd wait = {context->fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&wait, 1, int(kTevRedisConnectTimeout * 1000));
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    int flags = fcntl(context->fd, F_GETFL);
    if (ready != 1 || getsockopt(context->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 || flags < 0 ||
        fcntl(context->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    context->flags |= REDIS_BLOCK;
    return true;
}

void ConnectionFinalize(OBTypeRef object)
{
    auto *connection = const_cast<__TevRedisConnection *>(static_cast<const __TevRedisConnection *>(object));
    if (connection->context != nullptr)
        redisFree(connection->context);
    connection->context = nullptr;
}

const OBRuntimeClass kConnectionClass = {
    0, "TevRedisConnection", sizeof(__TevRedisConnection), nullptr, ConnectionFinalize, nullptr, nullptr, nullptr,
};

OBTypeID gConnectionTypeID;

/* Children the device's programs start (helpers, tools) must not inherit
 * the connection: hiredis opens its socket without close-on-exec. */
bool PrepareSocket(redisContext *context)
{
    int flags = fcntl(context->fd, F_GETFD);
    if (flags < 0 || fcntl(context->fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        return false;
    return SetCommandTimeout(context);
}

/* A context whose non-blocking connect was started: connected in time and
 * ready for commands. */
bool FinishConnect(redisContext *context)
{
    return WaitConnected(context) && PrepareSocket(context);
}

/* Wraps a context from a non-blocking connect, or frees it and gives NULL
 * when it did not connect in time. */
TevRedisConnectionRef CreateWithContext(OBAllocatorRef allocator, redisContext *context)
{
    if (context == nullptr)
        return nullptr;
    if (context->err != 0 || !FinishConnect(context)) {
        redisFree(context);
        return nullptr;
    }
    auto *connection = const_cast<__TevRedisConnection *>(
        static_cast<const __TevRedisConnection *>(_OBTypeCreateInstance(allocator, TevRedisConnectionGetTypeID())));
    if (connection == nullptr) {
        redisFree(context);
        return nullptr;
    }
    connection->context = context;
    connection->quietUntil = 0;
    connection->reconnects = 0;
    return connection;
}

/* Decimal text that the readers parse back: an integer never carries a
 * ".", a finite double always does (shortest form that reads back exactly). */
size_t FormatNumber(OBNumberRef number, char *text)
{
    if (!OBNumberIsFloatType(number)) {
        int64_t value = 0;
        OBNumberGetValue(number, kOBNumberSInt64Type, &value);
        return size_t(std::snprintf(text, kNumberTextSize, "%" PRId64, value));
    }
    double value = 0;
    OBNumberGetValue(number, kOBNumberFloat64Type, &value);
    if (!std::isfinite(value))
        return size_t(std::snprintf(text, kNumberTextSize, "%s",
                                    std::isnan(value) ? "nan"
                                    : value > 0       ? "inf"
                                                      : "-inf"));
    int length = 0;
    for (int precision = 15; precision <= 17; precision++) {
        length = std::snprintf(text, kNumberTextSize, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    if (std::strchr(text, '.') == nullptr) {
        char *exponent = std::strchr(text, 'e');
        size_t at = exponent != nullptr ? size_t(exponent - text) : size_t(length);
        std::memmove(text + at + 2, text + at, size_t(length) - at + 1);
        std::memcpy(text + at, ".0", 2);
        length += 2;
    }
    return size_t(length);
}

/* One command argument as bytes.  `scratch` holds number text; `owned`
 * receives an object made for the conversion, released after the send. */
bool ArgumentBytes(OBTypeRef argument, char *scratch, const char **bytes, size_t *length, OBTypeRef *owned)
{
    OBTypeID type = OBGetTypeID(argument);
    if (type == OBStringGetTypeID()) {
        const char *text = OBStringGetCStringPtr(static_cast<OBStringRef>(argument), kOBStringEncodingUTF8);
        if (text != nullptr) {
            *bytes = text;
            *length = std::strlen(text);
            return true;
        }
        /* A string holding U+0000 has no C form: send its UTF-8 bytes. */
        OBDataRef data =
            OBStringCreateExternalRepresentation(nullptr, static_cast<OBStringRef>(argument), kOBStringEncodingUTF8, 0);
        if (data == nullptr)
            return false;
        *owned = data;
        argument = data;
        type = OBDataGetTypeID();
    }
    if (type == OBDataGetTypeID()) {
        *bytes = reinterpret_cast<const char *>(OBDataGetBytePtr(static_cast<OBDataRef>(argument)));
        *length = size_t(OBDataGetLength(static_cast<OBDataRef>(argument)));
        if (*bytes == nullptr)
            *bytes = "";
        return true;
    }
    if (type == OBNumberGetTypeID()) {
        *length = FormatNumber(static_cast<OBNumberRef>(argument), scratch);
        *bytes = scratch;
        return true;
    }
    if (type == OBBooleanGetTypeID()) {
        *bytes = OBBooleanGetValue(static_cast<OBBooleanRef>(argument)) ? "TRUE" : "FALSE";
        *length = std::strlen(*bytes);
        return true;
    }
    /* An absent value or an object with no wire form: the command is not sent. */
    return false;
}

OBTypeRef CreateObjectFromReply(const redisReply *reply)
{
    switch (reply->type) {
    case REDIS_REPLY_STRING:
        return OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(reply->str), OBIndex(reply->len));
    case REDIS_REPLY_NIL: return kOBNull;
    case REDIS_REPLY_INTEGER: {
        int64_t value = reply->integer;
        return OBNumberCreate(nullptr, kOBNumberSInt64Type, &value);
    }
    case REDIS_REPLY_STATUS:
        return OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(reply->str), OBIndex(reply->len),
                                       kOBStringEncodingUTF8, false);
    case REDIS_REPLY_ARRAY: {
        OBMutableArrayRef array = OBArrayCreateMutable(nullptr, 0, &kOBTypeArrayCallBacks);
        for (size_t i = 0; array != nullptr && i < reply->elements; i++) {
            OBTypeRef element = CreateObjectFromReply(reply->element[i]);
            if (element == nullptr) {
                OBRelease(array);
                return nullptr;
            }
            OBArrayAppendValue(array, element);
            OBRelease(element);
        }
        return array;
    }
    case REDIS_REPLY_ERROR:
    default: return nullptr;
    }
}

/* An idle connection with anything to read is dead: the server closed it
 * (end of file), reset it, or sent bytes nobody asked for, which would be
 * taken for the reply to the next command. */
bool IdleConnectionIsDead(const redisContext *context)
{
    if (context->reader != nullptr && context->reader->pos < context->reader->len)
        return true;
    pollfd idle = {context->fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&idle, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return false;
    if (ready < 0 || (idle.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return true;
    char byte;
    ssize_t peeked;
    do
        peeked = recv(context->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (peeked < 0 && errno == EINTR);
    return !(peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

/* A connection that broke (the server went away, a reply timed out) or
 * that is found dead while idle is made again before a command is written.
 * A command written once is never written again: the server may have run
 * it, and INCR or RPUSH would then apply twice, LPOP take two elements. */
bool EnsureConnected(__TevRedisConnection *connection)
{
    redisContext *context = connection->context;
    if (context->err == 0 && !IdleConnectionIsDead(context))
        return true;
    /* Connect without blocking, so the wait is bounded as for a new one. */
    context->flags &= ~REDIS_BLOCK;
    if (redisReconnect(context) != REDIS_OK || !FinishConnect(context))
        return false;
    connection->reconnects++;
    return true;
}

double MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

/* errno alone does not tell reliably (the failure path may overwrite it),
 * so a failure that took about the whole timeout counts as one too. */
bool ReplyTimedOut(const redisContext *context, int savedErrno, double waited)
{
    return context->err == REDIS_ERR_IO &&
           (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || waited >= 0.9 * kTevRedisCommandTimeout);
}

/* A server that let a reply time out is taken as stalled for one more
 * timeout: commands in that span get no reply at once, instead of each
 * making the connection again and waiting its own full timeout.  So a
 * stalled server holds the caller up for one timeout, not one per command.
 * Any failure once the command is written gives no reply; the next
 * command makes the connection again. */
redisReply *Send(__TevRedisConnection *connection, int count, const char **argv, const size_t *lengths)
{
    redisContext *context = connection->context;
    if (context->err != 0 && MonotonicSeconds() < connection->quietUntil)
        return nullptr;
    if (!EnsureConnected(connection))
        return nullptr;
    errno = 0;
    double sent = MonotonicSeconds();
    auto *reply = static_cast<redisReply *>(redisCommandArgv(context, count, argv, lengths));
    if (reply == nullptr) {
        int savedErrno = errno;
        double failed = MonotonicSeconds();
        if (ReplyTimedOut(context, savedErrno, failed - sent))
            connection->quietUntil = failed + kTevRedisCommandTimeout;
    }
    return reply;
}

/* Room for the wire form of one command: argument pointers and lengths as
 * hiredis takes them, number text, and objects made for the conversion
 * (released with the room).  On the stack for the usual few arguments,
 * else one block of the default allocator. */
class CommandRoom {
public:
    explicit CommandRoom(int32_t count) : count_(count)
    {
        if (count <= kStackArguments) {
            place(stack_, count);
            return;
        }
        if (size_t(count) > size_t(std::numeric_limits<OBIndex>::max()) / kBytesPerArgument)
            return;
        allocator_ = OBAllocatorGetDefault();
        block_ = OBAllocatorAllocate(allocator_, OBIndex(size_t(count) * kBytesPerArgument), 0);
        if (block_ != nullptr)
            place(block_, count);
    }
    ~CommandRoom()
    {
        for (int32_t i = 0; owned != nullptr && i < count_; i++)
            OBRelease(owned[i]);
        if (block_ != nullptr)
            OBAllocatorDeallocate(allocator_, block_);
    }
    CommandRoom(const CommandRoom &) = delete;
    CommandRoom &operator=(const CommandRoom &) = delete;

    bool ready() const { return owned != nullptr; }
    char *numberText(int32_t i) { return numbers_ + size_t(i) * kNumberTextSize; }

    OBTypeRef *owned = nullptr;
    const char **argv = nullptr;
    size_t *lengths = nullptr;

private:
    static constexpr size_t kBytesPerArgument =
        sizeof(OBTypeRef) + sizeof(const char *) + sizeof(size_t) + kNumberTextSize;

    /* Arrays of pointer-sized elements first, then the text: each array
     * starts aligned for its elements. */
    void place(void *room, int32_t count)
    {
        auto *at = static_cast<char *>(room);
        owned = reinterpret_cast<OBTypeRef *>(at);
        at += size_t(count) * sizeof(OBTypeRef);
        argv = reinterpret_cast<const char **>(at);
        at += size_t(count) * sizeof(const char *);
        lengths = reinterpret_cast<size_t *>(at);
        at += size_t(count) * sizeof(size_t);
        numbers_ = at;
        std::fill_n(owned, count, nullptr);
    }

    int32_t count_;
    OBAllocatorRef allocator_ = nullptr;
    void *block_ = nullptr;
    char *numbers_ = nullptr;
    alignas(OBTypeRef) alignas(size_t) char stack_[kStackArguments * kBytesPerArgument];
};

void LogErrorReply(const char *command, size_t commandLength, const redisReply *reply)
{
    OBLog(5, "Redis answered %.*s with an error: %.*s", int(commandLength), command, int(reply->len), reply->str);
}

} // namespace

OBTypeID TevRedisConnectionGetTypeID(void)
{
    if (gConnectionTypeID == 0)
        gConnectionTypeID = _OBTypeRegisterClass(&kConnectionClass);
    return gConnectionTypeID;
}

TevRedisConnectionRef TevRedisConnectionCreateConnectedToUnixSocket(OBAllocatorRef allocator, OBStringRef path)
{
    char buffer[1024];
    if (!OBStringGetFileSystemRepresentation(path, buffer, sizeof buffer))
        return nullptr;
    return CreateWithContext(allocator, redisConnectUnixNonBlock(buffer));
}

TevRedisConnectionRef TevRedisConnectionCreateConnectedToHost(OBAllocatorRef allocator, OBStringRef host, int32_t port)
{
    char buffer[256];
    if (!OBStringGetCString(host, buffer, sizeof buffer, kOBStringEncodingUTF8) || port <= 0 || port > 65535)
        return nullptr;
    return CreateWithContext(allocator, redisConnectNonBlock(buffer, port));
}

OBTypeRef TevRedisConnectionSendCommand(TevRedisConnectionRef connection, int32_t count, const OBTypeRef *arguments)
{
    if (connection == nullptr || connection->context == nullptr || count <= 0 || arguments == nullptr)
        return nullptr;
    CommandRoom room(count);
    if (!room.ready())
        return nullptr;
    for (int32_t i = 0; i < count; i++) {
        if (!ArgumentBytes(arguments[i], room.numberText(i), &room.argv[i], &room.lengths[i], &room.owned[i]))
            return nullptr;
    }
    redisReply *reply = Send(const_cast<__TevRedisConnection *>(connection), count, room.argv, room.lengths);
    if (reply == nullptr)
        return nullptr;
    if (reply->type == REDIS_REPLY_ERROR)
        LogErrorReply(room.argv[0], room.lengths[0], reply);
    OBTypeRef result = CreateObjectFromReply(reply);
    freeReplyObject(reply);
    return result;
}

uint32_t TevRedisConnectionGetReconnectCount(TevRedisConnectionRef connection)
{
    return connection != nullptr ? connection->reconnects : 0;
}

void TevRedisConnectionInvalidate(TevRedisConnectionRef connection)
{
    if (connection == nullptr)
        return;
    auto *self = const_cast<__TevRedisConnection *>(connection);
    if (self->context != nullptr)
        redisFree(self->context);
    self->context = nullptr;
}
