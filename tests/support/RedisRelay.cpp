// SPDX-License-Identifier: MIT
#include "RedisRelay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// One thread polls the listening socket and both ends of each client-server pair, and copies what
// it reads to the other end. The failure switches are atomics that a test sets from its own
// thread; the relay thread consults them as requests and replies come in. While that thread runs,
// pairs_ is changed and served under mutex_, so bytes from sendToClients cannot land between the
// pieces of a split read. The destructor wakes and joins the thread before it closes the
// descriptors.
bool FillAddress(const std::string &path, sockaddr_un *address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path needs room for its terminator: with Linux's 108-byte sun_path, 107 characters fit
    // and 108 are refused.
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int ConnectTo(const std::string &path)
{
    sockaddr_un address;
    if (!FillAddress(path, &address))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        // A peer that has closed gives an error here; without MSG_NOSIGNAL the SIGPIPE would by
        // default end the whole test process.
        ssize_t written = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= size_t(written);
    }
    return true;
}

} // namespace

RedisRelay::RedisRelay(std::string socketPath, std::string serverSocketPath)
    : socketPath_(std::move(socketPath)), serverSocketPath_(std::move(serverSocketPath))
{}

RedisRelay::~RedisRelay()
{
    if (thread_.joinable()) {
        // Set before the byte is written, so the thread finds it true once poll wakes; the byte
        // itself is never read.
        stopping_ = true;
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (size_t i = pairs_.size(); i > 0; i--)
        close(i - 1);
    stopListening();
    for (int fd : {wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

bool RedisRelay::start()
{
    sockaddr_un address;
    // bind fails on a path that already exists, so a leftover socket file goes first.
    unlink(socketPath_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || !FillAddress(socketPath_, &address) ||
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 8) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        std::perror("relay");
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void RedisRelay::failAfter(int requests, Failure failure)
{
    // Stored before the count, because the relay thread acts on failure_ as soon as it sees
    // remaining_ at 0.
    failure_ = failure;
    remaining_ = requests;
}

void RedisRelay::sendToClients(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Pair &pair : pairs_)
        WriteAll(pair.client, bytes.data(), bytes.size());
}

void RedisRelay::run()
{
    while (!stopping_) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Pair &pair : pairs_) {
                /* A stalled client's request stays where it is. */
                fds.push_back({pair.stalled ? -1 : pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[1].revents != 0)
            accept();
        std::lock_guard<std::mutex> lock(mutex_);
        /* Pairs only ever end here, so the polled ones are still in order;
         * from the last, so closing one moves none still to be served. */
        for (size_t i = (fds.size() - 2) / 2; i > 0 && i <= pairs_.size(); i--) {
            size_t pair = i - 1;
            const pollfd &client = fds[2 + 2 * pair];
            const pollfd &server = fds[3 + 2 * pair];
            bool open = true;
            if (client.revents != 0)
                open = request(pairs_[pair]);
            if (open && server.revents != 0)
                open = pass(pairs_[pair].server, pairs_[pair].client, true);
            if (!open)
                close(pair);
        }
        if (failed_ && failure_ == Failure::Drop) {
            for (size_t i = pairs_.size(); i > 0; i--)
                close(i - 1);
        }
    }
}

void RedisRelay::accept()
{
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    int server = ConnectTo(serverSocketPath_);
    if (server < 0) {
        ::close(client);
        return;
    }
    accepted_++;
    std::lock_guard<std::mutex> lock(mutex_);
    pairs_.push_back({client, server, false});
}

bool RedisRelay::request(Pair &pair)
{
    int remaining = remaining_;
    // After failAfter(2, ...) two requests take the count from 2 to 0 and the third fails; -1
    // passes everything without counting. The count stays at 0, so under Stall other clients get
    // stuck at their own next request too.
    if (remaining != 0) {
        if (!pass(pair.client, pair.server, false))
            return false;
        passed_++;
        if (remaining > 0)
            remaining_ = remaining - 1;
        return true;
    }
    failed_ = true;
    if (failure_ == Failure::Stall) {
        pair.stalled = true;
        return true;
    }
    stopListening();
    return false;
}

bool RedisRelay::pass(int from, int to, bool isReply)
{
    char buffer[65536];
    ssize_t got;
    do
        got = ::read(from, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    // isReply is tested first, so a request never uses up the flag.
    if (isReply && dropNextReply_.exchange(false)) {
        droppedReplies_++;
        return false;
    }
    const size_t piece = isReply ? replyPiece_.load() : 0;
    if (piece == 0)
        return WriteAll(to, buffer, size_t(got));
    // 10 bytes with a piece of 4 go out as 4, 4 and 2.
    for (size_t at = 0; at < size_t(got); at += piece) {
        if (at > 0)
            usleep(200);
        if (!WriteAll(to, buffer + at, std::min(piece, size_t(got) - at)))
            return false;
    }
    return true;
}

void RedisRelay::close(size_t pair)
{
    ::close(pairs_[pair].client);
    ::close(pairs_[pair].server);
    pairs_.erase(pairs_.begin() + std::ptrdiff_t(pair));
}

void RedisRelay::stopListening()
{
    if (listener_ < 0)
        return;
    ::close(listener_);
    // poll skips a negative descriptor, and a second call returns early.
    listener_ = -1;
    unlink(socketPath_.c_str());
}
