/*
 * RedisRelay.h - a relay between a client and a RedisServer that breaks
 * the link at a chosen request, for tests of what a client does when the
 * server dies or stops answering at exactly that moment.
 *
 * The relay listens on a Unix socket of its own and passes each
 * connection's bytes through to the server and back.  Armed with
 * failAfter(n, ...), it passes n more requests (each write of the client
 * counts as one, which is how a blocking client sends a command) and then
 * fails the next one: Drop closes the client's connection and refuses new
 * ones, as a server that was killed; Stall keeps the request and never
 * answers, as a server that hangs.  The relay runs on a thread of its own.
 */
#ifndef TEST_REDIS_RELAY_H
#define TEST_REDIS_RELAY_H

#include <atomic>
#include <string>
#include <thread>

class RedisRelay {
public:
    enum class Failure { Drop, Stall };

    /* Relays connections made to `path` to the server's Unix socket. */
    RedisRelay(std::string path, std::string serverSocket);
    ~RedisRelay();
    RedisRelay(const RedisRelay &) = delete;
    RedisRelay &operator=(const RedisRelay &) = delete;

    /* Listens and starts relaying; false when the socket cannot be made. */
    bool start();
    const std::string &path() const { return path_; }

    void failAfter(int requests, Failure failure);
    /* Requests passed on to the server so far. */
    int requestsPassed() const { return passed_; }
    /* True once the link has been failed. */
    bool failed() const { return failed_; }

private:
    void run();
    bool relayOnce(int from, int to);

    std::string path_;
    std::string serverSocket_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> remaining_{-1}; /* -1: not armed */
    std::atomic<Failure> failure_{Failure::Drop};
    std::atomic<int> passed_{0};
    std::atomic<bool> failed_{false};
};

#endif
