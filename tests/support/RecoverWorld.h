/*
 * RecoverWorld.h - test code run where the service's fixed Redis endpoint
 * is free to use.
 *
 * The database module connects only to "/tmp/redis.sock", else to
 * 127.0.0.1:6379.  A test body that needs the module connected runs in a
 * forked child with a mount and network namespace of its own: / becomes a
 * private mount tree, a fresh tmpfs covers /tmp, and loopback stays down,
 * so neither endpoint reaches the machine's own Redis.  A WorldRedis
 * started in there listens on /tmp/redis.sock only.  Everything the body
 * starts is gone with the child.
 *
 * Needs root (CAP_SYS_ADMIN); without it the tests skip with the reason.
 */
#ifndef TEST_RECOVER_WORLD_H
#define TEST_RECOVER_WORLD_H

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <sys/types.h>

/* Empty when a private world can be made here; otherwise why not. */
const std::string &RecoverWorldUnavailableReason();

/* Runs `body` in a forked child inside a private world.  Returns 0 when
 * the body recorded no gtest failure (the child prints its failures as
 * usual), 1 when it did, 2 when the world could not be made, 128 + signal
 * when the child died by a signal, 3 when it overran `timeoutSeconds`
 * (it is then killed). */
int RecoverWorldRun(const std::function<void()> &body, double timeoutSeconds = 60);

#define RECOVER_IN_WORLD(...)                                                                 \
    do {                                                                                      \
        if (!RecoverWorldUnavailableReason().empty())                                         \
            GTEST_SKIP() << "needs a private mount and network namespace (run as root): "    \
                         << RecoverWorldUnavailableReason();                                  \
        int recoverWorldStatus_ = RecoverWorldRun([&]() { __VA_ARGS__; });                    \
        ASSERT_EQ(recoverWorldStatus_, 0) << "failures inside the private world (see above)"; \
    } while (0)

/* A redis-server on /tmp/redis.sock, for use inside a private world only.
 * The server dies with the process that started it. */
class WorldRedis {
public:
    static constexpr const char *kSocketPath = "/tmp/redis.sock";

    WorldRedis() = default;
    ~WorldRedis();
    WorldRedis(const WorldRedis &) = delete;
    WorldRedis &operator=(const WorldRedis &) = delete;

    /* Starts the server and waits until it answers; false with a message
     * on stderr otherwise. */
    bool start();
    void stop();
    pid_t pid() const { return pid_; }

    /* Runs one command given as words and returns the reply as text:
     * bulk/status/error text, integer digits, or "(nil)". */
    std::string command(std::initializer_list<std::string> words) const;

private:
    pid_t pid_ = -1;
};

#endif
