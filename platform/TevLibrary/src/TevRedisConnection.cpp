// SPDX-License-Identifier: MIT
/*
 * TevRedisConnection.cpp - one blocking connection to the Redis server,
 * over hiredis.  Objects in, objects out: every argument is sent
 * byte-exact with its length (never through a formatted command line), and
 * every reply becomes an object of the caller's default allocator.
 *
 * hiredis 0.14 is trusted with as little as possible where memory runs
 * short: its connect functions abort() when a copy of the endpoint cannot
 * be made, and its write path, having sent a command, replaces its output
 * buffer without checking and then reads through the NULL it got.  So
 * the socket is connected here and handed to hiredis whole, commands are
 * formatted and written here, and hiredis only parses replies.
 * A context on which anything failed is dropped at once (no reply may
 * have been read whole, and a parser that ran out of memory has thrown
 * its buffer away); the next command connects again.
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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* Where the server was reached, so that the connection can be made again
 * after its context was dropped. */
struct TevRedisEndpoint {
    bool overUnixSocket;
    char path[sizeof(sockaddr_un::sun_path)]; /* Unix socket */
    char host[256];                           /* TCP */
    int port;
};

/* The connection keeps its endpoint's text in a block of its own, as
 * long as the text is: the fixed room for either kind would be most of
 * the object, in the heap's first page of every program. */
struct __TevRedisConnection {
    OBRuntimeBase base;
    redisContext *context; /* NULL while there is no usable connection */
    char *address;         /* the socket's path or the host, from the object's allocator */
    bool overUnixSocket;
    int port;
    bool invalidated;    /* closed for good */
    double quietUntil;   /* monotonic seconds; see Send */
    uint32_t reconnects; /* connections made again since the first */
};

namespace {

/* Up to a multi-field HSET of ten fields, such as the service's panel
 * record, on the stack (see CommandText on why). */
constexpr int kStackArguments = 24;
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
 * to hiredis: the socket timeouts are set on the descriptor here, and a
 * connect is waited for with poll. */
bool SetCommandTimeout(int fd)
{
    timeval tv = TimeoutOf(kTevRedisCommandTimeout);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

/* Waits at most the connect timeout for a non-blocking connect to
 * complete, then makes the socket blocking, as hiredis expects it. */
bool WaitConnected(int fd)
{
    pollfd wait = {fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&wait, 1, int(kTevRedisConnectTimeout * 1000));
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    int flags = fcntl(fd, F_GETFL);
    return ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 && flags >= 0 &&
           fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

/* Frees the context, closing its socket. */
void Drop(__TevRedisConnection *connection)
{
    if (connection->context != nullptr)
        redisFree(connection->context);
    connection->context = nullptr;
}

void ConnectionFinalize(OBTypeRef object)
{
    auto *connection = const_cast<__TevRedisConnection *>(static_cast<const __TevRedisConnection *>(object));
    Drop(connection);
    OBAllocatorDeallocate(OBGetAllocator(connection), connection->address);
}

const OBRuntimeClass kConnectionClass = {
    0, "TevRedisConnection", sizeof(__TevRedisConnection), nullptr, ConnectionFinalize, nullptr, nullptr, nullptr,
};

OBTypeID gConnectionTypeID;

/* ---- Who serves the endpoint ----
 *
 * The endpoints are well known and, while Redis is down, free for any
 * local account to take: whoever listens there would be handed the
 * device's configuration as truth.  So a server is only taken for one
 * when it runs as root, as this process's effective uid or as the
 * "redis" account.  A server on another host cannot be checked and is
 * taken as configured. */

bool TrustedServerUid(uid_t uid)
{
    if (uid == 0 || uid == geteuid())
        return true;
    passwd account, *found = nullptr;
    char strings[1024];
    return getpwnam_r("redis", &account, strings, sizeof strings, &found) == 0 && found != nullptr &&
           found->pw_uid == uid;
}

/* A listening socket in /proc/net/tcp or tcp6, as the kernel writes it:
 * "sl: local_address:port remote_address:port st ... uid ...".  Each
 * 8-digit group of an address is one 32-bit word in the kernel's byte
 * order, written as a number: stored back as a number it gives the
 * address's bytes in network order on any host. */
struct Listener {
    uint8_t address[16];
    size_t length; /* 4 or 16 */
    unsigned port;
    bool listening;
    unsigned long uid;
};

bool ParseHexWords(const char *text, size_t digits, uint8_t *bytes)
{
    for (size_t word = 0; word < digits / 8; word++) {
        char group[9];
        std::memcpy(group, text + 8 * word, 8);
        group[8] = '\0';
        char *end = nullptr;
        uint32_t value = uint32_t(std::strtoul(group, &end, 16));
        if (end != group + 8)
            return false;
        std::memcpy(bytes + 4 * word, &value, 4);
    }
    return true;
}

bool ParseListener(const char *line, Listener *listener)
{
    const char *fields[8];
    size_t lengths[8];
    size_t count = 0;
    for (const char *at = line; *at != '\0' && count < 8;) {
        while (*at == ' ' || *at == '\t')
            at++;
        if (*at == '\0' || *at == '\n')
            break;
        fields[count] = at;
        while (*at != '\0' && *at != ' ' && *at != '\t' && *at != '\n')
            at++;
        lengths[count] = size_t(at - fields[count]);
        count++;
    }
    /* 0 "sl:", 1 local, 2 remote, 3 state, 4 queues, 5 timer, 6 retransmits, 7 uid */
    if (count < 8)
        return false;
    const char *colon = static_cast<const char *>(std::memchr(fields[1], ':', lengths[1]));
    if (colon == nullptr)
        return false;
    listener->length = size_t(colon - fields[1]) / 2;
    if ((listener->length != 4 && listener->length != 16) || size_t(colon - fields[1]) != 2 * listener->length ||
        !ParseHexWords(fields[1], 2 * listener->length, listener->address))
        return false;
    char *end = nullptr;
    listener->port = unsigned(std::strtoul(colon + 1, &end, 16));
    listener->listening = lengths[3] == 2 && std::strncmp(fields[3], "0A", 2) == 0;
    listener->uid = std::strtoul(fields[7], &end, 10);
    return end == fields[7] + lengths[7];
}

/* The uids of the sockets listening where `peer` was reached: at its
 * address or at the wildcard one, on its port, in `table`.  Calls
 * `each` for every one found. */
template <typename Each>
void ForEachListener(const char *table, const uint8_t *peer, size_t length, unsigned port, Each each)
{
    static const uint8_t kAny[16] = {};
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (length == 4)
        std::memcpy(mapped + 12, peer, 4);
    int fd = open(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[4096];
    size_t held = 0;
    for (;;) {
        ssize_t got = read(fd, buffer + held, sizeof buffer - 1 - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        held += size_t(got);
        buffer[held] = '\0';
        char *line = buffer;
        for (char *newline; (newline = std::strchr(line, '\n')) != nullptr; line = newline + 1) {
            *newline = '\0';
            Listener listener;
            if (!ParseListener(line, &listener) || !listener.listening || listener.port != port)
                continue;
            const uint8_t *address = listener.address;
            bool matches = std::memcmp(address, kAny, listener.length) == 0 ||
                           (listener.length == length && std::memcmp(address, peer, length) == 0) ||
                           (listener.length == 16 && length == 4 && std::memcmp(address, mapped, 16) == 0);
            if (matches)
                each(listener.uid);
        }
        held = size_t(buffer + held - line);
        std::memmove(buffer, line, held);
        if (held == sizeof buffer - 1)
            held = 0; /* no line is that long: not the kernel's table */
    }
    close(fd);
}

/* The address's bytes in network order, 4 or 16 of them. */
bool IsLoopback(const uint8_t *bytes, size_t length)
{
    static const uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return length == 4 ? bytes[0] == 127 : std::memcmp(bytes, kIpv6Loopback, 16) == 0;
}

/* The uid that serves the connected socket; false, with the endpoint
 * named in `endpoint`, when it cannot be told.  `checked` is false for a
 * server on another host. */
bool ServerUid(int fd, const TevRedisEndpoint &reached, char *endpoint, size_t size, bool *checked,
               unsigned long *uid)
{
    *checked = true;
    if (reached.overUnixSocket) {
        std::snprintf(endpoint, size, "%s", reached.path);
        ucred peer = {};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            return false;
        *uid = peer.uid;
        return true;
    }
    sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return false;
    char address[INET6_ADDRSTRLEN] = "?";
    const uint8_t *bytes;
    size_t bytesLength;
    unsigned port;
    if (peer.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
        bytes = reinterpret_cast<const uint8_t *>(&v4.sin_addr);
        bytesLength = 4;
        port = ntohs(v4.sin_port);
        inet_ntop(AF_INET, &v4.sin_addr, address, sizeof address);
    } else if (peer.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer);
        /* An IPv4 address reached through an IPv6 socket is looked up as
         * the IPv4 one. */
        bool mapped = IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
        bytes = v6.sin6_addr.s6_addr + (mapped ? 12 : 0);
        bytesLength = mapped ? 4 : 16;
        port = ntohs(v6.sin6_port);
        inet_ntop(AF_INET6, &v6.sin6_addr, address, sizeof address);
    } else {
        return false;
    }
    std::snprintf(endpoint, size, "%s:%u", address, port);
    if (!IsLoopback(bytes, bytesLength)) {
        *checked = false;
        return true;
    }
    /* Every socket that could have taken the connection must be trusted:
     * a listener on the address itself and one on the wildcard address
     * (of either family) may be two different accounts'. */
    bool found = false;
    auto each = [&](unsigned long listenerUid) {
        if (!found || !TrustedServerUid(uid_t(listenerUid)))
            *uid = listenerUid;
        found = true;
    };
    ForEachListener("/proc/net/tcp", bytes, bytesLength, port, each);
    ForEachListener("/proc/net/tcp6", bytes, bytesLength, port, each);
    return found;
}

/* One log line when the server is not one of the trusted accounts'.
 * The caller closes the socket then, so that not a byte reaches that
 * server; the next command connects (and checks) again. */
bool ServerIsTrusted(int fd, const TevRedisEndpoint &reached)
{
    char endpoint[160] = "?";
    bool checked = true;
    unsigned long uid = 0;
    if (!ServerUid(fd, reached, endpoint, sizeof endpoint, &checked, &uid))
        OBLog(5, "Redis at %s is served by an account that cannot be told, not taken for the server", endpoint);
    else if (!checked || TrustedServerUid(uid_t(uid)))
        return true;
    else
        OBLog(5, "Redis at %s is served by uid %lu, not a trusted account", endpoint, uid);
    return false;
}

/* Starts a non-blocking connect; the socket, or -1.  Children the
 * device's programs start (helpers, tools) do not inherit it. */
int StartConnect(int family, int protocol, const sockaddr *address, socklen_t length)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return -1;
    if (connect(fd, address, length) == 0 || errno == EINPROGRESS)
        return fd;
    close(fd);
    return -1;
}

/* ---- What lies at the socket path ----
 *
 * A socket path in a folder every account may write (/tmp) can be taken
 * by any of them: a link planted there would lead the connection to
 * whatever socket it names, one that root listens on included.  So the
 * path itself must name a socket, not a link or another kind of file,
 * and one that a trusted account made.  The file is opened without
 * following a link and the connection is made through that descriptor
 * (/proc/self/fd/N), so the socket checked is the one connected to, even
 * when the path is replaced in between. */

/* The socket file at `path`, opened for its name only; -1 when nothing
 * is there, or (with one log line) when it is not a trusted socket. */
int OpenTrustedSocketFile(const char *path)
{
    int file = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return -1;
    struct stat status = {};
    if (fstat(file, &status) != 0) {
        close(file);
        return -1;
    }
    if (S_ISLNK(status.st_mode))
        OBLog(5, "Redis at %s is a symbolic link, not taken for the server", path);
    else if (!S_ISSOCK(status.st_mode))
        OBLog(5, "Redis at %s is not a socket, not taken for the server", path);
    else if (!TrustedServerUid(status.st_uid))
        OBLog(5, "Redis at %s is a socket of uid %lu, not a trusted account", path, (unsigned long)status.st_uid);
    else
        return file;
    close(file);
    return -1;
}

int StartConnectToUnixSocket(const char *path)
{
    int file = OpenTrustedSocketFile(path);
    if (file < 0)
        return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", file);
    int fd = StartConnect(AF_UNIX, 0, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    close(file);
    return fd;
}

int StartConnectToEndpoint(const TevRedisEndpoint &endpoint)
{
    if (endpoint.overUnixSocket)
        return StartConnectToUnixSocket(endpoint.path);
    char service[16];
    std::snprintf(service, sizeof service, "%d", endpoint.port);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(endpoint.host, service, &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (const addrinfo *at = found; at != nullptr && fd < 0; at = at->ai_next)
        fd = StartConnect(at->ai_family, at->ai_protocol, at->ai_addr, at->ai_addrlen);
    freeaddrinfo(found);
    int on = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

/* A context connected in time to a trusted server and ready for
 * commands, or NULL.  hiredis gets the socket connected: its own connect
 * functions end the process when memory runs short. */
redisContext *Connect(const TevRedisEndpoint &endpoint)
{
    int fd = StartConnectToEndpoint(endpoint);
    if (fd < 0)
        return nullptr;
    redisContext *context = nullptr;
    if (WaitConnected(fd) && ServerIsTrusted(fd, endpoint) && SetCommandTimeout(fd))
        context = redisConnectFd(fd);
    if (context == nullptr) {
        close(fd);
        return nullptr;
    }
    /* hiredis would let a large, empty read buffer go by making a small
     * one, and assert that it could; Send does that when it can. */
    context->reader->maxbuf = 0;
    return context;
}

TevRedisConnectionRef CreateConnected(OBAllocatorRef allocator, const TevRedisEndpoint &endpoint)
{
    redisContext *context = Connect(endpoint);
    if (context == nullptr)
        return nullptr;
    auto *connection = const_cast<__TevRedisConnection *>(
        static_cast<const __TevRedisConnection *>(_OBTypeCreateInstance(allocator, TevRedisConnectionGetTypeID())));
    if (connection == nullptr) {
        redisFree(context);
        return nullptr;
    }
    connection->context = context;
    const char *address = endpoint.overUnixSocket ? endpoint.path : endpoint.host;
    const size_t size = std::strlen(address) + 1;
    connection->address = static_cast<char *>(OBAllocatorAllocate(OBGetAllocator(connection), OBIndex(size), 0));
    if (connection->address == nullptr) {
        OBRelease(connection); /* closes the context */
        return nullptr;
    }
    std::memcpy(connection->address, address, size);
    connection->overUnixSocket = endpoint.overUnixSocket;
    connection->port = endpoint.port;
    connection->invalidated = false;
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

/* One command argument as bytes (borrowed from the argument, or number
 * text written to `scratch`); a string's bytes are its UTF-8 ones, U+0000
 * included. */
bool ArgumentBytes(OBTypeRef argument, char *scratch, const char **bytes, size_t *length)
{
    OBTypeID type = OBGetTypeID(argument);
    if (type == OBStringGetTypeID()) {
        OBIndex count = 0;
        *bytes = OBStringGetUTF8Bytes(static_cast<OBStringRef>(argument), &count);
        *length = size_t(count);
        return true;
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
            /* An append that found no room leaves the array as it was:
             * the reply is no reply then, never one with an element short. */
            if (element != nullptr)
                OBArrayAppendValue(array, element);
            OBRelease(element);
            if (OBArrayGetCount(array) != OBIndex(i + 1)) {
                OBRelease(array);
                return nullptr;
            }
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

/* The endpoint the connection was made to. */
TevRedisEndpoint EndpointOf(const __TevRedisConnection *connection)
{
    TevRedisEndpoint endpoint = {};
    endpoint.overUnixSocket = connection->overUnixSocket;
    char *room = connection->overUnixSocket ? endpoint.path : endpoint.host;
    const size_t roomSize = connection->overUnixSocket ? sizeof endpoint.path : sizeof endpoint.host;
    std::snprintf(room, roomSize, "%s", connection->address); /* made from such a room: it fits */
    endpoint.port = connection->port;
    return endpoint;
}

/* A connection that broke (the server went away, a reply timed out,
 * memory ran short) or that is found dead while idle is made again before
 * a command is written.  A command written once is never written again:
 * the server may have run it, and INCR or RPUSH would then apply twice,
 * LPOP take two elements. */
bool EnsureConnected(__TevRedisConnection *connection)
{
    if (connection->context != nullptr && !IdleConnectionIsDead(connection->context))
        return true;
    Drop(connection);
    connection->context = Connect(EndpointOf(connection));
    if (connection->context == nullptr)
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
bool TimedOut(int savedErrno, double waited)
{
    return savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || waited >= 0.9 * kTevRedisCommandTimeout;
}

/* Writes the whole command; false, errno telling why, when the socket
 * failed or the send timeout passed. */
bool WriteAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = send(fd, bytes, length, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= size_t(written);
    }
    return true;
}

/* A reader that a large reply left with a large buffer is replaced, as
 * hiredis would replace the buffer, but only once the new reader has been
 * made.  Between replies a reader holds nothing else. */
void ShrinkReader(redisContext *context)
{
    const redisReader *reader = context->reader;
    if (reader->buf == nullptr || reader->pos != reader->len || sdsalloc(reader->buf) <= REDIS_READER_MAX_BUF)
        return;
    redisReader *smaller = redisReaderCreate();
    if (smaller == nullptr)
        return;
    smaller->maxbuf = 0;
    redisReaderFree(context->reader);
    context->reader = smaller;
}

/* A command in the protocol's form: "*<count>\r\n", then "$<length>\r\n"
 * <bytes> "\r\n" for each argument.  hiredis's formatter prints each of
 * those headers with sprintf, which costs more than the rest of a short
 * read; this one writes the digits itself.  Commands of the usual size are
 * formatted on the stack, longer ones in one block of the default
 * allocator.  The stack's room takes the longest a program sends at
 * start (an event appended through its script): a block freed at once
 * still leaves its page of the heap written for good. */
class CommandText {
public:
    CommandText(int count, const char *const *argv, const size_t *lengths)
    {
        size_t total = HeaderLength(size_t(count));
        for (int i = 0; i < count; i++) {
            const size_t argument = HeaderLength(lengths[i]) + lengths[i] + 2;
            if (argument < lengths[i] || total > std::numeric_limits<size_t>::max() - argument ||
                total + argument > size_t(std::numeric_limits<OBIndex>::max()))
                return;
            total += argument;
        }
        char *at = stack_;
        if (total > sizeof stack_) {
            allocator_ = OBAllocatorGetDefault();
            block_ = static_cast<char *>(OBAllocatorAllocate(allocator_, OBIndex(total), 0));
            if (block_ == nullptr)
                return;
            at = block_;
        }
        bytes_ = at;
        at = AppendHeader(at, '*', size_t(count));
        for (int i = 0; i < count; i++) {
            at = AppendHeader(at, '$', lengths[i]);
            if (lengths[i] > 0)
                std::memcpy(at, argv[i], lengths[i]);
            at += lengths[i];
            *at++ = '\r';
            *at++ = '\n';
        }
        length_ = total;
    }
    ~CommandText()
    {
        if (block_ != nullptr)
            OBAllocatorDeallocate(allocator_, block_);
    }
    CommandText(const CommandText &) = delete;
    CommandText &operator=(const CommandText &) = delete;

    /* NULL when the command could not be made (no memory, or too long). */
    const char *bytes() const { return bytes_; }
    size_t length() const { return length_; }

private:
    static constexpr size_t kMaxDigits = std::numeric_limits<size_t>::digits10 + 1;

    /* Counts and lengths of a read are mostly one or two digits: those
     * are written without a loop. */
    static size_t Digits(size_t value)
    {
        if (value < 10)
            return 1;
        size_t digits = 2;
        for (value /= 100; value > 0; value /= 10)
            digits++;
        return digits;
    }
    static size_t HeaderLength(size_t value) { return 1 + Digits(value) + 2; }
    static char *AppendHeader(char *at, char mark, size_t value)
    {
        *at++ = mark;
        if (value < 10) {
            *at++ = char('0' + value);
        } else if (value < 100) {
            *at++ = char('0' + value / 10);
            *at++ = char('0' + value % 10);
        } else {
            char digits[kMaxDigits];
            size_t count = 0;
            do {
                digits[count++] = char('0' + value % 10);
                value /= 10;
            } while (value > 0);
            while (count > 0)
                *at++ = digits[--count];
        }
        *at++ = '\r';
        *at++ = '\n';
        return at;
    }

    char stack_[1024];
    OBAllocatorRef allocator_ = nullptr;
    char *block_ = nullptr;
    const char *bytes_ = nullptr;
    size_t length_ = 0;
};

/* The reply to one command, either parsed in place from the bytes first
 * read (a bulk string or nil, what every HGET gets) or, for every other
 * reply, one that hiredis parsed.  Reading a short reply here spares
 * hiredis's reader its buffer, its reply objects and their allocations,
 * which cost more than the rest of the read.  A first read of 256 bytes
 * takes every short value (a reader keeps up to 128 bytes) and leaves
 * room on the stack for the command's. */
class Reply {
public:
    Reply() = default;
    ~Reply()
    {
        if (parsed_ != nullptr)
            freeReplyObject(parsed_);
    }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;

    bool received() const { return received_; }
    /* An object of the default allocator, nullptr for an error reply or
     * when memory ran short. */
    OBTypeRef createObject() const;
    /* The bytes of a bulk string parsed in place (no object made): false
     * for nil and for a reply that hiredis parsed. */
    bool isShortBulk() const { return parsed_ == nullptr && !nil_; }
    bool isNil() const { return parsed_ == nullptr && nil_; }
    const char *string() const { return string_; }
    size_t length() const { return length_; }
    /* Error replies are logged, naming the command. */
    void logIfError(const char *command, size_t commandLength) const;

    /* Reads the reply from the socket; false, errno telling why and
     * context->err set when the bytes came from hiredis, on failure.
     * *ioFailed tells a failure of the socket (or its timeout) from the
     * server's end of file or a protocol error. */
    bool read(redisContext *context, bool *ioFailed);

private:
    enum Bulk { kWhole, kMore, kOther };
    /* "$", up to nine digits, "\r\n". */
    static constexpr size_t kMaxHeader = 12;
    Bulk parseBulk(size_t have);

    char bytes_[256];
    bool received_ = false;
    bool nil_ = false;
    const char *string_ = nullptr;
    size_t length_ = 0;
    redisReply *parsed_ = nullptr;
};

/* Whether the bytes read so far are a whole bulk string, "$<length>\r\n"
 * <bytes> "\r\n", or nil, "$-1\r\n", and nothing after it (kWhole); the
 * start of one that fits the buffer (kMore); or anything else: another
 * kind of reply, one too long for the buffer, more than one (kOther),
 * which is left to hiredis. */
Reply::Bulk Reply::parseBulk(size_t have)
{
    if (bytes_[0] != '$')
        return kOther;
    const char *newline = static_cast<const char *>(std::memchr(bytes_, '\n', have));
    if (newline == nullptr)
        return have < kMaxHeader ? kMore : kOther;
    const size_t header = size_t(newline - bytes_) + 1;
    if (header == 5 && std::memcmp(bytes_, "$-1\r\n", 5) == 0) {
        nil_ = true;
        return have == 5 ? kWhole : kOther;
    }
    size_t length = 0, at = 1;
    for (; at < header - 2 && bytes_[at] >= '0' && bytes_[at] <= '9'; at++)
        length = length * 10 + size_t(bytes_[at] - '0');
    if (at == 1 || at != header - 2 || header > kMaxHeader || bytes_[at] != '\r')
        return kOther;
    const size_t whole = header + length + 2;
    if (whole > sizeof bytes_ || have > whole)
        return kOther;
    if (have < whole)
        return kMore;
    if (bytes_[whole - 2] != '\r' || bytes_[whole - 1] != '\n')
        return kOther;
    string_ = bytes_ + header;
    length_ = length;
    return kWhole;
}

bool Reply::read(redisContext *context, bool *ioFailed)
{
    *ioFailed = false;
    size_t have = 0;
    while (have < sizeof bytes_) {
        ssize_t got = ::read(context->fd, bytes_ + have, sizeof bytes_ - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *ioFailed = got < 0;
            return false;
        }
        have += size_t(got);
        const Bulk bulk = parseBulk(have);
        if (bulk == kWhole) {
            received_ = true;
            return true;
        }
        if (bulk == kOther)
            break;
    }
    /* Not one short bulk reply: hiredis parses what came and reads on. */
    if (redisReaderFeed(context->reader, bytes_, have) != REDIS_OK) {
        *ioFailed = false;
        return false;
    }
    void *read = nullptr;
    errno = 0;
    if (redisGetReply(context, &read) != REDIS_OK || read == nullptr) {
        *ioFailed = context->err == REDIS_ERR_IO;
        return false;
    }
    parsed_ = static_cast<redisReply *>(read);
    received_ = true;
    return true;
}

OBTypeRef Reply::createObject() const
{
    if (parsed_ != nullptr)
        return CreateObjectFromReply(parsed_);
    if (nil_)
        return kOBNull;
    return OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(string_), OBIndex(length_));
}

void Reply::logIfError(const char *command, size_t commandLength) const
{
    if (parsed_ != nullptr && parsed_->type == REDIS_REPLY_ERROR)
        OBLog(5, "Redis answered %.*s with an error: %.*s", int(commandLength), command, int(parsed_->len),
              parsed_->str);
}

/* A server that let a reply time out is taken as stalled for one more
 * timeout: commands in that span get no reply at once, instead of each
 * making the connection again and waiting its own full timeout.  So a
 * stalled server holds the caller up for one timeout, not one per command.
 * Any failure once the command is written gives no reply and drops the
 * context, whatever hiredis left in it; the next command connects again. */
bool Send(__TevRedisConnection *connection, int count, const char *const *argv, const size_t *lengths, Reply *reply)
{
    if (connection->context == nullptr && MonotonicSeconds() < connection->quietUntil)
        return false;
    if (!EnsureConnected(connection))
        return false;
    const CommandText command(count, argv, lengths);
    if (command.bytes() == nullptr)
        return false; /* nothing was written: the connection stays */
    redisContext *context = connection->context;
    errno = 0;
    double sent = MonotonicSeconds();
    bool written = WriteAll(context->fd, command.bytes(), command.length());
    int savedErrno = errno;
    bool ioFailed = !written;
    if (written) {
        errno = 0;
        reply->read(context, &ioFailed);
        savedErrno = errno;
    }
    if (!reply->received()) {
        double failed = MonotonicSeconds();
        if (ioFailed && TimedOut(savedErrno, failed - sent))
            connection->quietUntil = failed + kTevRedisCommandTimeout;
        Drop(connection);
        return false;
    }
    ShrinkReader(context);
    return true;
}

/* Room for the wire form of one command: argument pointers and lengths,
 * and number text.  On the stack for the usual few arguments, else one
 * block of the default allocator. */
class CommandRoom {
public:
    explicit CommandRoom(int32_t count)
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
        if (block_ != nullptr)
            OBAllocatorDeallocate(allocator_, block_);
    }
    CommandRoom(const CommandRoom &) = delete;
    CommandRoom &operator=(const CommandRoom &) = delete;

    bool ready() const { return argv != nullptr; }
    char *numberText(int32_t i) { return numbers_ + size_t(i) * kNumberTextSize; }

    const char **argv = nullptr;
    size_t *lengths = nullptr;

private:
    static constexpr size_t kBytesPerArgument = sizeof(const char *) + sizeof(size_t) + kNumberTextSize;

    /* Arrays of pointer-sized elements first, then the text: each array
     * starts aligned for its elements. */
    void place(void *room, int32_t count)
    {
        auto *at = static_cast<char *>(room);
        argv = reinterpret_cast<const char **>(at);
        at += size_t(count) * sizeof(const char *);
        lengths = reinterpret_cast<size_t *>(at);
        at += size_t(count) * sizeof(size_t);
        numbers_ = at;
    }

    OBAllocatorRef allocator_ = nullptr;
    void *block_ = nullptr;
    char *numbers_ = nullptr;
    alignas(const char *) alignas(size_t) char stack_[kStackArguments * kBytesPerArgument];
};

} // namespace

OBTypeID TevRedisConnectionGetTypeID(void)
{
    if (gConnectionTypeID == 0)
        gConnectionTypeID = _OBTypeRegisterClass(&kConnectionClass);
    return gConnectionTypeID;
}

TevRedisConnectionRef TevRedisConnectionCreateConnectedToUnixSocket(OBAllocatorRef allocator, OBStringRef path)
{
    TevRedisEndpoint endpoint = {};
    endpoint.overUnixSocket = true;
    /* A path that does not fit the socket address is refused, never cut. */
    if (path == nullptr || !OBStringGetFileSystemRepresentation(path, endpoint.path, sizeof endpoint.path))
        return nullptr;
    return CreateConnected(allocator, endpoint);
}

TevRedisConnectionRef TevRedisConnectionCreateConnectedToHost(OBAllocatorRef allocator, OBStringRef host, int32_t port)
{
    TevRedisEndpoint endpoint = {};
    if (host == nullptr || !OBStringGetCString(host, endpoint.host, sizeof endpoint.host, kOBStringEncodingUTF8) ||
        port <= 0 || port > 65535)
        return nullptr;
    endpoint.port = port;
    return CreateConnected(allocator, endpoint);
}

OBTypeRef TevRedisConnectionSendCommand(TevRedisConnectionRef connection, int32_t count, const OBTypeRef *arguments)
{
    if (connection == nullptr || connection->invalidated || count <= 0 || arguments == nullptr)
        return nullptr;
    CommandRoom room(count);
    if (!room.ready())
        return nullptr;
    for (int32_t i = 0; i < count; i++) {
        if (!ArgumentBytes(arguments[i], room.numberText(i), &room.argv[i], &room.lengths[i]))
            return nullptr;
    }
    Reply reply;
    if (!Send(const_cast<__TevRedisConnection *>(connection), count, room.argv, room.lengths, &reply))
        return nullptr;
    reply.logIfError(room.argv[0], room.lengths[0]);
    return reply.createObject();
}

TevRedisReplyKind TevRedisConnectionSendBytes(TevRedisConnectionRef connection, int32_t count,
                                              const char *const *arguments, const size_t *lengths, char *buffer,
                                              size_t size, size_t *outLength, OBTypeRef *outObject)
{
    *outLength = 0;
    *outObject = nullptr;
    if (connection == nullptr || connection->invalidated || count <= 0 || arguments == nullptr || lengths == nullptr)
        return kTevRedisReplyNone;
    Reply reply;
    if (!Send(const_cast<__TevRedisConnection *>(connection), count, arguments, lengths, &reply))
        return kTevRedisReplyNone;
    if (reply.isNil())
        return kTevRedisReplyNil;
    if (reply.isShortBulk() && reply.length() <= size) {
        if (reply.length() > 0)
            std::memcpy(buffer, reply.string(), reply.length());
        *outLength = reply.length();
        return kTevRedisReplyBytes;
    }
    reply.logIfError(arguments[0], lengths[0]);
    *outObject = reply.createObject();
    return *outObject != nullptr ? kTevRedisReplyObject : kTevRedisReplyNone;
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
    Drop(self);
    self->invalidated = true;
}
