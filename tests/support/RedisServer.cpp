// SPDX-License-Identifier: MIT
#include "RedisServer.h"

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Forks and execs a redis-server on the chosen socket or port, and treats it as up once it answers
// PING. pid_ holds the state: above zero while a child is owned, -1 once it has been reaped, so a
// repeated start or stop returns early. The endpoints are fixed at construction, which lets a
// restart come back at the same place. Each text query opens and frees its own connection, so a
// SELECT does not carry over.
RedisServer::RedisServer(std::vector<std::string> extraArguments) : RedisServer(Endpoints{}, std::move(extraArguments))
{}

RedisServer::RedisServer(const Endpoints &endpoints, std::vector<std::string> extraArguments)
    : extraArguments_(std::move(extraArguments))
{
    char pattern[] = "/tmp/tev-redis-XXXXXX";
    const char *made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
    if (endpoints.unixSocket)
        socket_ = endpoints.socketPath.empty() ? dir_ + "/redis.sock" : endpoints.socketPath;
    port_ = endpoints.tcpPort;
    setUser(endpoints.user);
}

void RedisServer::setUser(uid_t user)
{
    user_ = user;
    // mkdtemp makes its directory with mode 0700, so another account could not create its socket
    // in there without this change of owner.
    struct stat status;
    if (stat(dir_.c_str(), &status) == 0 && status.st_uid != user && chown(dir_.c_str(), user, user) != 0)
        std::perror("chown the server's directory");
}

void RedisServer::removeSocket() const
{
    if (!socket_.empty())
        unlink(socket_.c_str());
}

RedisServer::~RedisServer()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool RedisServer::start()
{
    if (pid_ > 0)
        return true;
    removeSocket();
    std::string port = std::to_string(port_);
    /* Built before the fork: the child only calls exec. */
    std::vector<const char *> argv = {"redis-server", "--port", port.c_str()};
    if (port_ != 0)
        argv.insert(argv.end(), {"--bind", "127.0.0.1"});
    if (!socket_.empty())
        argv.insert(argv.end(), {"--unixsocket", socket_.c_str(), "--unixsocketperm", "700"});
    argv.insert(argv.end(), {"--dir", dir_.c_str(), "--save", "", "--appendonly", "no", "--daemonize", "no",
                             "--loglevel", "warning",
                             /* DEBUG SLEEP, for tests of reply timeouts */
                             "--enable-debug-command", "local"});
    for (const std::string &argument : extraArguments_)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // stderr is left alone, so messages from perror and the server still reach the test's
        // output.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        // Groups go first and the user id last: once root is given up, the process may no longer
        // change its groups.
        if (user_ != 0 && (setgroups(0, nullptr) != 0 || setresgid(user_, user_, user_) != 0 ||
                           setresuid(user_, user_, user_) != 0)) {
            std::perror("redis-server: change account");
            _exit(126);
        }
        execvp("redis-server", const_cast<char *const *>(argv.data()));
        std::perror("redis-server");
        _exit(127);
    }
    pid_ = pid;
    // At most 500 tries with 10 ms pauses, about 5 seconds plus the time the tries take.
    for (int i = 0; i < 500; i++) {
        redisContext *c = connect();
        if (c != nullptr && c->err == 0) {
            redisReply *reply = static_cast<redisReply *>(redisCommand(c, "PING"));
            // A server still loading its data answers with an error reply, which does not count as
            // up.
            bool ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
            if (reply)
                freeReplyObject(reply);
            redisFree(c);
            if (ok)
                return true;
        } else if (c != nullptr) {
            redisFree(c);
        }
        int status;
        // Notices an early exit, such as status 127 from a failed exec, without using up the
        // remaining tries, and reaps the child.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::fprintf(stderr, "redis-server exited at start\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "redis-server did not come up at %s (port %d)\n", socket_.c_str(), port_);
    kill();
    return false;
}

void RedisServer::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status;
    // Waiting reaps the child, so the old process is gone before a restart takes its endpoint.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    removeSocket();
}

void RedisServer::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status;
    // Up to 300 checks 10 ms apart give the server about 3 seconds; after that kill() ends it.
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            removeSocket();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
}

redisContext *RedisServer::connect() const
{
    if (socket_.empty())
        return redisConnect("127.0.0.1", port_);
    return redisConnectUnix(socket_.c_str());
}

static std::string ReplyText(const redisReply *reply)
{
    switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER: return std::to_string(reply->integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ARRAY: {
        std::string text;
        // An array of "a", nil and 3 becomes "a\n(nil)\n3"; nested arrays are joined the same way,
        // and an empty one gives empty text.
        for (size_t i = 0; i < reply->elements; i++) {
            if (i > 0)
                text += "\n";
            text += ReplyText(reply->element[i]);
        }
        return text;
    }
    default: return "(other)";
    }
}

std::string RedisServer::command(std::initializer_list<std::string> words) const
{
    redisContext *c = connect();
    if (c == nullptr || c->err != 0) {
        if (c)
            redisFree(c);
        return "(no connection)";
    }
    std::vector<const char *> argv;
    std::vector<size_t> lengths;
    for (const std::string &word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    auto *reply = static_cast<redisReply *>(redisCommandArgv(c, int(argv.size()), argv.data(), lengths.data()));
    std::string text = reply != nullptr ? ReplyText(reply) : "(no reply)";
    if (reply)
        freeReplyObject(reply);
    redisFree(c);
    return text;
}

long long RedisServer::commandCalls(const std::string &name) const
{
    std::string info = command({"INFO", "commandstats"});
    // The trailing ":calls=" keeps hget from matching hgetall. In "cmdstat_hget:calls=12,usec=40"
    // atoll stops at the comma and gives 12; a command without an entry counts as 0.
    std::string needle = "cmdstat_" + name + ":calls=";
    size_t at = info.find(needle);
    if (at == std::string::npos)
        return 0;
    return std::atoll(info.c_str() + at + needle.size());
}

long long RedisServer::infoValue(const std::string &section, const std::string &field) const
{
    std::string info = command({"INFO", section});
    // The leading newline ties the match to the start of a line, and the one put before info lets
    // the first line match too. That shifts positions by one: for info "a:5" and field "a", at is
    // 0, the needle is 3 long, and the value sits at 0 + 3 - 1 = 2.
    std::string needle = "\n" + field + ":";
    size_t at = ("\n" + info).find(needle);
    if (at == std::string::npos)
        return -1;
    return std::atoll(info.c_str() + at + needle.size() - 1);
}
