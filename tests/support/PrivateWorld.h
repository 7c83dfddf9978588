/* SPDX-License-Identifier: MIT */
/*
 * PrivateWorld.h - run test code where the service's fixed endpoints are
 * free to use.
 *
 * The service connects to Redis at "/run/redis/redis-server.sock", else
 * at "/tmp/redis.sock", else at 127.0.0.1:6379.  A test that wants
 * servers at exactly those endpoints runs its body in a forked child with
 * a mount and network namespace of its own: / is made a private mount
 * tree, fresh tmpfs are mounted on /tmp (neither nosuid nor nodev, as a
 * place the service may run helpers from) and on /run (with an empty
 * /run/redis) and loopback is brought up.  Whatever the body starts there
 * (a redis-server at one of the endpoints, a child process) never meets
 * the machine's own Redis, and is gone with the namespace.  A build
 * tree that lies under /tmp is bound back into the fresh /tmp (without
 * nosuid and nodev), so the programs under test can still be run.
 *
 * Making namespaces needs root (CAP_SYS_ADMIN); without it the tests that
 * need a private world skip with the reason.
 */
#ifndef TEST_PRIVATE_WORLD_H
#define TEST_PRIVATE_WORLD_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

/* The world itself, which the service sandbox (ServiceSandbox.h) is made
 * in too.  In a freshly forked child: unshare a mount and network
 * namespace (plus `extraFlags`, e.g. CLONE_NEWPID for the children made
 * from here on), make / a private mount tree and mount a fresh tmpfs on
 * /tmp and on /run, which holds an empty /run/redis.  A build tree that
 * lies under /tmp is bound back at its own path, so the programs under
 * test can still be run.  With `loopback` the new network's loopback is
 * brought up.  False, with the reason, on failure. */
bool EnterPrivateNamespaces(int extraFlags, bool loopback, std::string *why);

/* For tests outside a private world: makes the mounts of `directories`
 * (where a test places helpers the service is to run, such as the build
 * tree's stand-ins) neither nosuid nor nodev, for the calling process.
 * When one has those flags (a build tree in a /tmp mounted so), the
 * process takes a mount namespace of its own, in which each such
 * directory is bound onto itself without them.  False, with why, when
 * that cannot be done (it needs root). */
bool MakeHelperPlacesRunnable(const std::vector<std::string> &directories, std::string *why);

/* Binds a socket file at `path` and closes it: a socket file with no
 * server behind it, as a crashed server leaves it at an endpoint.  False
 * when no such file could be made there. */
bool MakeStaleSocket(const char *path);

/* Exit status the child reports when it could not set the world up. */
constexpr int kPrivateWorldUnavailable = 199;

/* Empty when private worlds can be made here; otherwise why not (e.g.
 * "unshare: Operation not permitted").  Probed once per process. */
const std::string &PrivateWorldUnavailableReason();

/* Forks a child that sets up the private world, runs `body` and _exit()s
 * with its result (0..198).  Returns that result, kPrivateWorldUnavailable
 * when the world could not be made, 128 + signal number when the child was
 * killed by a signal, or -1 when fork failed.  Waits at most
 * `timeoutSeconds`; a child still running then is killed (SIGKILL). */
int RunInPrivateWorld(const std::function<int()> &body, double timeoutSeconds = 60);

/* For gtest bodies: runs `body` in a private world, where its EXPECT_ and
 * ASSERT_ failures are printed by the child as usual; returns 0 when the
 * child saw no failure, 1 when it did, otherwise as RunInPrivateWorld. */
int RunTestInPrivateWorld(const std::function<void()> &body, double timeoutSeconds = 60);

/* Runs the statements in a private world and fails the current test if
 * any check in there failed; skips the test when no world can be made. */
#define TEV_IN_PRIVATE_WORLD(...)                                                           \
    do {                                                                                    \
        if (!PrivateWorldUnavailableReason().empty())                                       \
            GTEST_SKIP() << "needs a private mount and network namespace (run as root): "   \
                         << PrivateWorldUnavailableReason();                                \
        int tevWorldStatus_ = RunTestInPrivateWorld([&]() { __VA_ARGS__; });                \
        ASSERT_EQ(tevWorldStatus_, 0) << "the private world reported failures (see above)"; \
    } while (0)

#endif
