// SPDX-License-Identifier: MIT
/*
 * panel_web_gate.cpp - connections wait for their request's head at the
 * gate, and only whole requests take one of the server's threads.
 */
#include "panel_web_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace PanelWeb {

namespace {

using Clock = std::chrono::steady_clock;

/* More than any request of the page carries; a head that does not end
 * within it is not one the page sent. */
constexpr size_t kHeadMax = 16384;

/* httplib runs what it queues for an accepted connection on its accept
 * thread at once: that is only the hand-over to the gate, which does not
 * wait, so the next connection is accepted without delay. */
class HandOver : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override { task(); }
    void shutdown() override {}
};

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<decltype(left)>(left, 0, 1000 * 1000));
}

bool Ready(int socket, short events, int timeoutMs)
{
    pollfd polled = {socket, events, 0};
    int result;
    while ((result = poll(&polled, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return result > 0;
}

bool WouldWait()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void CloseSocket(int socket)
{
    shutdown(socket, SHUT_RDWR);
    close(socket);
}

void Address(const sockaddr_storage &address, std::string &ip, int &port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    ip = text;
}

/* One request's connection: first the head the gate read, then the
 * socket, read until the connection's deadline at most.  A write waits
 * for the client at most the write timeout, so that a client that
 * stopped reading lets go of its thread once its buffers are full. */
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(int socket, std::string head, Clock::time_point readDeadline,
                     std::chrono::milliseconds writeTimeout)
        : socket_(socket), head_(std::move(head)), readDeadline_(readDeadline), writeTimeout_(writeTimeout)
    {
    }

    bool is_readable() const override
    {
        return offset_ < head_.size() || Ready(socket_, POLLIN, MillisecondsUntil(readDeadline_));
    }
    bool is_writable() const override { return Ready(socket_, POLLOUT, int(writeTimeout_.count())); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (offset_ < head_.size()) {
            const size_t count = std::min(size, head_.size() - offset_);
            std::memcpy(ptr, head_.data() + offset_, count);
            offset_ += count;
            return ssize_t(count);
        }
        if (!is_readable())
            return -1;
        return recv(socket_, ptr, size, MSG_DONTWAIT);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        const ssize_t written = send(socket_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        return written < 0 && WouldWait() ? 0 : written;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address = {};
        socklen_t length = sizeof address;
        if (getpeername(socket_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            Address(address, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address = {};
        socklen_t length = sizeof address;
        if (getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            Address(address, ip, port);
    }
    int socket() const override { return socket_; }

private:
    int socket_;
    std::string head_;
    size_t offset_ = 0;
    Clock::time_point readDeadline_;
    std::chrono::milliseconds writeTimeout_;
};

} // namespace

GatedServer::GatedServer(GateLimits limits) : limits_(std::move(limits))
{
    new_task_queue = [] { return new HandOver; };
}

GatedServer::~GatedServer()
{
    for (int end : arrivals_)
        if (end >= 0)
            close(end);
}

bool GatedServer::Serve()
{
    if (pipe2(arrivals_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    /* httplib listens with a backlog of 5: in a burst of connections a
     * browser's would be dropped and retried a second later. */
    (void)::listen(svr_sock_, SOMAXCONN);
    workers_ = std::make_unique<httplib::ThreadPool>(limits_.threads);
    gate_ = std::thread([this] { GateLoop(); });
    /* Returns after stop(), and no connection is handed over after it. */
    const bool served = listen_after_bind();
    close(arrivals_[1]);
    arrivals_[1] = -1;
    gate_.join();
    workers_->shutdown();
    workers_.reset();
    close(arrivals_[0]);
    arrivals_[0] = -1;
    return served;
}

bool GatedServer::process_and_close_socket(int socket)
{
    /* A pipe takes a socket's number whole or not at all; when it is full
     * the gate is far behind, and the connection is refused. */
    if (write(arrivals_[1], &socket, sizeof socket) == ssize_t(sizeof socket))
        return true;
    CloseSocket(socket);
    return false;
}

void GatedServer::GateLoop()
{
    std::vector<pollfd> polled;
    for (;;) {
        polled.assign(1, pollfd{arrivals_[0], POLLIN, 0});
        for (const Waiting &waiting : waiting_)
            polled.push_back(pollfd{waiting.socket, POLLIN, 0});
        const int timeout = waiting_.empty() ? -1 : MillisecondsUntil(waiting_.front().deadline);
        if (poll(polled.data(), polled.size(), timeout) < 0)
            continue;
        /* Oldest first, as they arrived: deadlines come in that order. */
        std::deque<Waiting> still;
        for (size_t i = 0; i < waiting_.size(); i++)
            if (polled[i + 1].revents == 0 || ReadMore(waiting_[i]))
                still.push_back(std::move(waiting_[i]));
        waiting_.swap(still);
        const Clock::time_point now = Clock::now();
        while (!waiting_.empty() && waiting_.front().deadline <= now) {
            CloseSocket(waiting_.front().socket);
            waiting_.pop_front();
        }
        if (polled[0].revents != 0 && !TakeArrivals())
            break;
    }
    for (const Waiting &waiting : waiting_)
        CloseSocket(waiting.socket);
    waiting_.clear();
}

bool GatedServer::TakeArrivals()
{
    int sockets[64];
    for (;;) {
        const ssize_t got = read(arrivals_[0], sockets, sizeof sockets);
        if (got == 0)
            return false;
        if (got < 0)
            return WouldWait();
        for (size_t i = 0; i < size_t(got) / sizeof sockets[0]; i++) {
            waiting_.push_back(Waiting{sockets[i], Clock::now() + limits_.headDeadline, {}});
            /* A request that arrives whole is passed on within a round;
             * the longest waiting connection is the one least likely to
             * be a browser's. */
            if (waiting_.size() > limits_.waiting) {
                CloseSocket(waiting_.front().socket);
                waiting_.pop_front();
            }
        }
    }
}

bool GatedServer::ReadMore(Waiting &waiting)
{
    char bytes[4096];
    const ssize_t got = recv(waiting.socket, bytes, std::min(sizeof bytes, kHeadMax - waiting.head.size()), MSG_DONTWAIT);
    if (got < 0 && WouldWait())
        return true;
    if (got <= 0) {
        CloseSocket(waiting.socket);
        return false;
    }
    /* The blank line may have begun in what arrived before. */
    const size_t from = waiting.head.size() < 3 ? 0 : waiting.head.size() - 3;
    waiting.head.append(bytes, size_t(got));
    if (waiting.head.find("\r\n\r\n", from) != std::string::npos) {
        PassOn(std::move(waiting));
        return false;
    }
    if (waiting.head.size() < kHeadMax)
        return true;
    CloseSocket(waiting.socket);
    return false;
}

void GatedServer::PassOn(Waiting &&waiting)
{
    /* Only this thread adds to busy_: a place seen free stays free. */
    if (busy_.load() >= limits_.threads) {
        (void)send(waiting.socket, limits_.busyAnswer.data(), limits_.busyAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        CloseSocket(waiting.socket);
        return;
    }
    busy_++;
    workers_->enqueue([this, waiting = std::move(waiting)]() mutable {
        ServeOne(std::move(waiting));
        busy_--;
    });
}

void GatedServer::ServeOne(Waiting waiting)
{
    ConnectionStream stream(waiting.socket, std::move(waiting.head), waiting.deadline, limits_.writeTimeout);
    bool closed = false;
    /* One request a connection: none waits idle for a next one. */
    process_request(stream, true, closed, nullptr);
    CloseSocket(waiting.socket);
}

} // namespace PanelWeb
