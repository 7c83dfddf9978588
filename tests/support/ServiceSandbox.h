/* SPDX-License-Identifier: MIT */
/*
 * ServiceSandbox.h - run test code as the service would run, at the
 * service's fixed Redis endpoint, with no child processes but its own.
 *
 * The service reaches Redis at "/run/redis/redis-server.sock", else at
 * "/tmp/redis.sock", else at 127.0.0.1:6379, and reaps every child that
 * ends (waitpid(-1)).  So the body runs two process levels down:
 *
 *   test process
 *   └─ keeper: own mount, network and process-id namespace, / a private
 *      │       mount tree, fresh tmpfs on /tmp and /run (nothing at the
 *      │       first endpoint)
 *      └─ init (process 1 in there): a private redis-server, which
 *         │    /tmp/redis.sock points to
 *         ├─ redis-server
 *         └─ body: sees the same /tmp and Redis; its only children are
 *                  the ones it starts itself
 *
 * No signal sent from inside reaches a process outside, and whatever
 * still runs inside when init ends is killed.
 * The new network namespace has no usable loopback, so the TCP fallback
 * never reaches the machine's own Redis.  A build tree under /tmp stays
 * visible at its path.  Everything is gone with the
 * keeper.  Making namespaces needs root; without it the tests skip.
 */
#ifndef TEST_SERVICE_SANDBOX_H
#define TEST_SERVICE_SANDBOX_H

#include "RedisServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

/* Exit status of a keeper that could not set the sandbox up. */
constexpr int kServiceSandboxUnavailable = 199;

/* Empty when sandboxes can be made here, else why not.  Probed once. */
const std::string &ServiceSandboxUnavailableReason();

/* Runs `body` in a sandbox and returns its result (0..198),
 * kServiceSandboxUnavailable, 128 + signal when the body was killed by a
 * signal, or -1 when fork failed.  A body still running after
 * `timeoutSeconds` is killed. */
int RunInServiceSandbox(const std::function<int()> &body, double timeoutSeconds = 60);

/* For gtest bodies: EXPECT_/ASSERT_ failures inside are printed by the
 * body's process as usual; returns 0 when it saw none, 1 when it did,
 * otherwise as RunInServiceSandbox. */
int RunTestInServiceSandbox(const std::function<void()> &body, double timeoutSeconds = 60);

/* Inside a body: the sandbox's Redis server (for setting up values). */
const RedisServer &ServiceSandboxRedis();

/* Runs the statements in a sandbox; fails the test when a check in there
 * failed, skips it when no sandbox can be made. */
#define TEV_IN_SERVICE_SANDBOX(...)                                                            \
    do {                                                                                       \
        if (!ServiceSandboxUnavailableReason().empty())                                        \
            GTEST_SKIP() << "needs a private mount and network namespace (run as root): "      \
                         << ServiceSandboxUnavailableReason();                                 \
        int tevSandboxStatus_ = RunTestInServiceSandbox([&]() { __VA_ARGS__; });               \
        ASSERT_EQ(tevSandboxStatus_, 0) << "the sandboxed body reported failures (see above)"; \
    } while (0)

#endif
