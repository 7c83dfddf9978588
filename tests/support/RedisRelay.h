/* SPDX-License-Identifier: MIT */
/*
 * RedisRelay.h - a relay on a Unix socket between clients and a real
 * redis-server, for failures a server alone cannot be made to show at the
 * right moment.
 *
 * It passes requests and replies through unchanged.  On request it
 * - drops a client's connection at the moment the server's next reply
 *   arrives, instead of passing it on: the server has run the command, and
 *   the client sees its connection fail after writing it (killing the
 *   server is no substitute: a reply it wrote survives its death in the
 *   socket buffer);
 * - fails the link at a chosen request: it passes n more requests (each
 *   read of a client's bytes counts as one, which is how a blocking client
 *   sends a command) and then, at the next one, either drops everything and
 *   refuses new connections (a server that died) or keeps the request and
 *   never answers (a server that hangs);
 * - sends clients bytes that no command asked for.
 * It runs on a thread of its own.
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
    enum class Failure { Drop, Stall };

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

    void failAfter(int requests, Failure failure);
    /* Requests passed on to the server so far. */
    int requestsPassed() const { return passed_; }
    /* True once the link has been failed by failAfter. */
    bool failed() const { return failed_; }

    /* Replies reach the clients in pieces of `bytes` bytes, a moment
     * apart, so that a client reads one reply in many reads (0: whole). */
    void splitReplies(size_t bytes) { replyPiece_ = bytes; }
    /* Writes `bytes` to every connected client now. */
    void sendToClients(const std::string &bytes);
    int connectionsAccepted() const { return accepted_; }

private:
    struct Pair {
        int client;
        int server;
        bool stalled;
    };

    void run();
    void accept();
    /* Passes what `from` has to `to`; false when the pair is done. */
    bool pass(int from, int to, bool isReply);
    /* A request from the client of `pair`; false when the pair is done. */
    bool request(Pair &pair);
    void close(size_t pair);
    void stopListening();

    std::string socketPath_;
    std::string serverSocketPath_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_; /* guards pairs_ against sendToClients */
    std::vector<Pair> pairs_;
    std::atomic<bool> dropNextReply_{false};
    std::atomic<size_t> replyPiece_{0};
    std::atomic<int> droppedReplies_{0};
    std::atomic<int> remaining_{-1}; /* requests still to pass; -1: not armed */
    std::atomic<Failure> failure_{Failure::Drop};
    std::atomic<int> passed_{0};
    std::atomic<bool> failed_{false};
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

#endif
