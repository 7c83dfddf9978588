// SPDX-License-Identifier: MIT
/*
 * FloorRaw.cpp - the floor's reads with no client library at all: each
 * HGET formatted by hand into a buffer on the stack, written to the
 * socket with one write(2), and its reply read with read(2) into another
 * buffer on the stack and parsed in place.  The least any client can do
 * per read: one write, one read (more only when the reply comes in
 * pieces), no allocation.
 */
#include "FloorDatabase.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

struct FloorDatabase {
    int fd;
};

namespace {

FloorDatabase theDatabase;

int ConnectUnix(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectTCP(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The decimal digits of `value` at `out`; returns the end. */
char *PutDecimal(char *out, size_t value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char *PutBulk(char *out, const char *text, size_t length)
{
    *out++ = '$';
    out = PutDecimal(out, length);
    *out++ = '\r';
    *out++ = '\n';
    memcpy(out, text, length);
    out += length;
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

bool WriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

/* Reads until `buffer` holds one whole bulk-string reply ("$-1\r\n" or
 * "$N\r\n" N bytes "\r\n"); returns its length (-1 for nil) and its first
 * byte in *start, or -2 on failure or any other reply. */
long ReadBulkReply(int fd, char *buffer, size_t size, const char **start)
{
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + have, size - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -2;
        have += size_t(n);
        if (buffer[0] != '$')
            return -2;
        const char *end = static_cast<const char *>(memchr(buffer, '\n', have));
        if (end == nullptr) {
            if (have == size)
                return -2;
            continue;
        }
        if (buffer[1] == '-')
            return -1;
        long length = 0;
        for (const char *digit = buffer + 1; *digit >= '0' && *digit <= '9'; digit++)
            length = length * 10 + (*digit - '0');
        size_t header = size_t(end - buffer) + 1;
        if (header + size_t(length) + 2 > size)
            return -2;
        if (have >= header + size_t(length) + 2) {
            *start = buffer + header;
            return length;
        }
    }
}

} // namespace

FloorDatabase *FloorDatabaseConnect()
{
    int fd = ConnectUnix("/tmp/redis.sock");
    if (fd < 0)
        fd = ConnectTCP("127.0.0.1", 6379);
    if (fd < 0)
        return nullptr;
    const timeval timeout = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    theDatabase.fd = fd;
    return &theDatabase;
}

void FloorDatabaseClose(FloorDatabase *database)
{
    if (database != nullptr)
        close(database->fd);
}

bool FloorDatabaseReadField(FloorDatabase *database, const char *key, const char *field, char *text,
                            size_t size)
{
    text[0] = '\0';
    size_t keyLength = strlen(key), fieldLength = strlen(field);
    char command[256];
    if (keyLength + fieldLength + 64 > sizeof command)
        return false;
    char *out = command;
    memcpy(out, "*3\r\n$4\r\nHGET\r\n", 14);
    out = PutBulk(out + 14, key, keyLength);
    out = PutBulk(out, field, fieldLength);
    if (!WriteAll(database->fd, command, size_t(out - command)))
        return false;

    char reply[256];
    const char *value = nullptr;
    long length = ReadBulkReply(database->fd, reply, sizeof reply, &value);
    if (length == -2)
        return false;
    if (length > 0) {
        size_t copied = size_t(length) < size - 1 ? size_t(length) : size - 1;
        memcpy(text, value, copied);
        text[copied] = '\0';
    }
    return true;
}
