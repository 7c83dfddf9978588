#include "RedisRelay.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

bool FillAddress(const std::string &path, sockaddr_un *address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int ConnectTo(const std::string &path)
{
    sockaddr_un address;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !FillAddress(path, &address) ||
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

void CloseIfOpen(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

RedisRelay::RedisRelay(std::string path, std::string serverSocket)
    : path_(std::move(path)), serverSocket_(std::move(serverSocket))
{
}

RedisRelay::~RedisRelay()
{
    if (thread_.joinable()) {
        char stop = 's';
        ssize_t written = write(wake_[1], &stop, 1);
        (void)written;
        thread_.join();
    }
    CloseIfOpen(wake_[0]);
    CloseIfOpen(wake_[1]);
    CloseIfOpen(listener_);
    unlink(path_.c_str());
}

bool RedisRelay::start()
{
    sockaddr_un address;
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || !FillAddress(path_, &address) ||
        bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void RedisRelay::failAfter(int requests, Failure failure)
{
    failure_ = failure;
    remaining_ = requests;
}

/* Passes what `from` has to `to`; false when either side is gone. */
bool RedisRelay::relayOnce(int from, int to)
{
    char buffer[65536];
    ssize_t count = read(from, buffer, sizeof buffer);
    if (count <= 0)
        return false;
    for (ssize_t done = 0; done < count;) {
        ssize_t written = write(to, buffer + done, size_t(count - done));
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

void RedisRelay::run()
{
    int client = -1, server = -1;
    bool stalled = false;
    for (;;) {
        pollfd fds[4] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {stalled ? -1 : client, POLLIN, 0},
                         {server, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        if (listener_ >= 0 && (fds[1].revents & POLLIN) != 0) {
            int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            /* One client at a time, as the device's programs use one connection. */
            CloseIfOpen(client);
            CloseIfOpen(server);
            client = accepted;
            server = client >= 0 ? ConnectTo(serverSocket_) : -1;
            if (server < 0)
                CloseIfOpen(client);
        }
        if (client >= 0 && !stalled && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int remaining = remaining_;
            if (remaining == 0) {
                failed_ = true;
                if (failure_ == Failure::Stall) {
                    stalled = true;
                    continue;
                }
                /* Dropped: the client's link goes, and nothing listens any more. */
                CloseIfOpen(client);
                CloseIfOpen(server);
                CloseIfOpen(listener_);
                unlink(path_.c_str());
                continue;
            }
            if (!relayOnce(client, server)) {
                CloseIfOpen(client);
                CloseIfOpen(server);
                continue;
            }
            passed_++;
            if (remaining > 0)
                remaining_ = remaining - 1;
        }
        if (server >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !relayOnce(server, client)) {
            CloseIfOpen(client);
            CloseIfOpen(server);
        }
    }
    CloseIfOpen(client);
    CloseIfOpen(server);
}
