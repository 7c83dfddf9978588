/* SPDX-License-Identifier: MIT */
/*
 * RedisServer.h - a private redis-server for one test.
 *
 * Starts `redis-server` in a fresh temporary directory, listening only on a
 * Unix socket inside it (no TCP port), with persistence off.  The machine's
 * own Redis is never touched.  The destructor stops the server and removes
 * the directory.
 *
 * Inside a private world (PrivateWorld.h) a server may instead take the
 * service's fixed endpoints: a given socket path
 * ("/run/redis/redis-server.sock", "/tmp/redis.sock") and/or a TCP port on
 * 127.0.0.1 (6379).  Never use those outside one.
 *
 * After kill() or stop(), start() brings the server up again at the same
 * endpoints (a restart, as when the device's Redis crashes and comes back).
 *
 * A server may run as another account than the test's (root), as one
 * that took the endpoint while the device's Redis was down would.
 */
#ifndef TEST_REDIS_SERVER_H
#define TEST_REDIS_SERVER_H

#include <hiredis/hiredis.h>

#include <string>
#include <sys/types.h>
#include <vector>

class RedisServer {
public:
    struct Endpoints {
        bool unixSocket = true;
        std::string socketPath; /* empty: redis.sock in the server's directory */
        int tcpPort = 0;        /* 0: no TCP listener; else on 127.0.0.1 */
        uid_t user = 0;         /* the account the server runs as (as its group too) */
    };
    /* The service's own endpoint, "/tmp/redis.sock": for a private world only. */
    static Endpoints ServiceEndpoint() { return Endpoints{true, "/tmp/redis.sock", 0}; }
    /* The service's first endpoint, Debian's own socket: for a private world only. */
    static Endpoints DebianSocketEndpoint() { return Endpoints{true, "/run/redis/redis-server.sock", 0}; }

    /* extraArguments go to redis-server after the standard ones (for
     * example "--rename-command", "GET", "GETX"). */
    explicit RedisServer(std::vector<std::string> extraArguments = {});
    explicit RedisServer(const Endpoints &endpoints, std::vector<std::string> extraArguments = {});
    ~RedisServer();
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    /* The account the server runs as from its next start on; its
     * directory is handed to that account. */
    void setUser(uid_t user);

    /* Starts the server; false (with a message on stderr) if it would not come up. */
    bool start();
    /* SIGKILL, as if the server crashed. */
    void kill();
    /* Orderly stop (SIGTERM and wait). */
    void stop();
    bool running() const { return pid_ > 0; }

    /* Empty when the server has no Unix socket. */
    const std::string &socketPath() const { return socket_; }
    int tcpPort() const { return port_; }
    const std::string &directory() const { return dir_; }

    /* A fresh hiredis connection to the server (over its Unix socket if it
     * has one, else TCP); the caller frees it. */
    redisContext *connect() const;
    /* Runs a command given as words (each one argument) and returns the reply
     * as text: bulk/status/error text, integer digits, "(nil)", or array
     * elements joined by "\n". */
    std::string command(std::initializer_list<std::string> words) const;
    /* The server's count of calls of a command ("INFO commandstats"), e.g. "hget". */
    long long commandCalls(const std::string &command) const;
    /* A numeric field of "INFO section", e.g. ("stats",
     * "total_connections_received"); -1 when it cannot be read.  The query
     * itself makes one connection. */
    long long infoValue(const std::string &section, const std::string &field) const;

private:
    void removeSocket() const;

    std::string dir_;
    std::string socket_;
    int port_ = 0;
    std::vector<std::string> extraArguments_;
    uid_t user_ = 0;
    pid_t pid_ = -1;
};

#endif
