/*
 * RedisRelay.h - a relay on a Unix socket between a client and a real
 * redis-server, for failures a server alone cannot be made to show at the
 * right moment.
 *
 * It passes commands and replies through unchanged.  On request it drops
 * a client's connection at the moment the server's next reply arrives,
 * instead of passing it on: the server has run the command, and the client
 * sees its connection fail after writing it.  (Killing the server is no
 * substitute: a reply it wrote survives its death in the socket buffer.)
 * It can also send a client bytes that no command asked for.
 */
#ifndef TEST_REDIS_RELAY_H
#define TEST_REDIS_RELAY_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RedisRelay {
public:
    /* Listens at `socketPath`, relaying to the server at `serverSocketPath`. */
    RedisRelay(std::string socketPath, std::string serverSocketPath);
    ~RedisRelay();
    RedisRelay(const RedisRelay &) = delete;
    RedisRelay &operator=(const RedisRelay &) = delete;

    /* False (with a message on stderr) when it cannot listen. */
    bool start();
    const std::string &socketPath() const { return socketPath_; }

    /* The next reply any server connection sends is swallowed, and that
     * client's connection closed. */
    void dropNextReply() { dropNextReply_ = true; }
    int droppedReplies() const { return droppedReplies_; }
    /* Writes `bytes` to every connected client now. */
    void sendToClients(const std::string &bytes);
    int connectionsAccepted() const { return accepted_; }

private:
    struct Pair {
        int client;
        int server;
    };

    void run();
    void accept();
    /* Passes what `from` has to `to`; false when the pair is done. */
    bool pass(int from, int to, bool isReply);
    void close(size_t pair);

    std::string socketPath_;
    std::string serverSocketPath_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_; /* guards pairs_ against sendToClients */
    std::vector<Pair> pairs_;
    std::atomic<bool> dropNextReply_{false};
    std::atomic<int> droppedReplies_{0};
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

#endif
