/*
 * RedisServer.h - a private redis-server for one test.
 *
 * Starts `redis-server` in a fresh temporary directory, listening only on a
 * Unix socket inside it (no TCP port), with persistence off.  The machine's
 * own Redis is never touched.  The destructor stops the server and removes
 * the directory.
 */
#ifndef TEST_REDIS_SERVER_H
#define TEST_REDIS_SERVER_H

#include <hiredis/hiredis.h>

#include <string>
#include <sys/types.h>
#include <vector>

class RedisServer {
public:
    /* extraArguments go to redis-server after the standard ones (for
     * example "--rename-command", "GET", "GETX"). */
    explicit RedisServer(std::vector<std::string> extraArguments = {});
    ~RedisServer();
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    /* Starts the server; false (with a message on stderr) if it would not come up. */
    bool start();
    /* SIGKILL, as if the server crashed. */
    void kill();
    /* Orderly stop (SIGTERM and wait). */
    void stop();
    bool running() const { return pid_ > 0; }

    const std::string &socketPath() const { return socket_; }
    const std::string &directory() const { return dir_; }

    /* A fresh hiredis connection to the server; the caller frees it. */
    redisContext *connect() const;
    /* Runs a command given as words (each one argument) and returns the reply
     * as text: bulk/status/error text, integer digits, "(nil)", or array
     * elements joined by "\n". */
    std::string command(std::initializer_list<std::string> words) const;
    /* The server's count of calls of a command ("INFO commandstats"), e.g. "hget". */
    long long commandCalls(const std::string &command) const;

private:
    std::string dir_;
    std::string socket_;
    std::vector<std::string> extraArguments_;
    pid_t pid_ = -1;
};

#endif
