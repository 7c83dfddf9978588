// SPDX-License-Identifier: MIT
/*
 * FleetTestSupport.cpp - broker, watcher and tevfleet for the fleet tests.
 */
#include "FleetTestSupport.h"

#include "ChildProcesses.h"
#include "TcpPort.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs mosquitto and tevfleet as child processes and observes the broker through a client inside
// the test. The broker's folder and port are fixed at construction, so stopping and starting it
// brings back the same address and stored state. The watcher has no thread: messages are collected
// only while waitFor drives the network loop, and payloads shows just what has arrived by then.
// The broker must be up before a watcher is made, since its constructor connects. Deadlines use
// the monotonic clock, so setting the system time does not move them.
double Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

bool Accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

pid_t Spawn(const std::vector<std::string> &words, const std::string &output)
{
    FlushStandardStreams();
    pid_t pid = fork();
    if (pid == 0) {
        // Appending keeps the output of earlier runs when the broker is started again with the
        // same log.
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (const std::string &word : words)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. _exit ends the child without running the test program's
        // exit handlers, and 127 is the shell's status for a command not found.
        _exit(127);
    }
    return pid;
}

} // namespace

MosquittoBroker::MosquittoBroker()
{
    char pattern[] = "/tmp/tevfleet-broker-XXXXXX";
    dir_ = mkdtemp(pattern);
    port_ = FreeTcpPort();
    std::ofstream conf(dir_ + "/mosquitto.conf");
    // With autosave_interval 0 mosquitto does not save periodically but when it exits, so the
    // SIGTERM in stop is what carries its state over to the next start.
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location " << dir_
         << "/\nautosave_interval 0\n";
    /* Started as root, mosquitto drops to its own account, which cannot
     * write this folder, and cannot at all in a user namespace (the
     * emulated device's suite): the test's broker stays the test's. */
    if (geteuid() == 0)
        conf << "user root\n";
}

MosquittoBroker::~MosquittoBroker()
{
    // The broker writes its store into the folder as it exits, so it has to be gone before the
    // folder is removed.
    stop();
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

bool MosquittoBroker::start()
{
    pid_ = Spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
    for (double deadline = Now() + 10; Now() < deadline; usleep(10000)) {
        if (Accepts(port_))
            return true;
        // A broker that exits early ends the wait before the ten seconds are over. WNOHANG gives 0
        // while it runs and its pid once it has ended.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            break;
    }
    std::fprintf(stderr, "mosquitto did not start on port %d\n", port_);
    pid_ = -1;
    return false;
}

void MosquittoBroker::stop()
{
    // Lets the destructor follow an explicit stop. It also keeps -1 from kill, which would signal
    // every process the test may reach.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    WaitForChildWithin(pid_, 10, "mosquitto");
    pid_ = -1;
}

FleetWatcher::FleetWatcher(int port)
{
    // With a fixed client ID and clean session off, the broker keeps the subscription and queues
    // QoS 1 messages while the watcher is disconnected. The object is passed along for the static
    // callbacks.
    mosq_ = mosquitto_new("fleet-watcher", false, this);
    mosquitto_connect_callback_set(mosq_, OnConnect);
    mosquitto_message_callback_set(mosq_, OnMessage);
    // The broker's answer is handled inside the loop, so waitFor must run for OnConnect to
    // subscribe.
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS)
        waitFor([this] { return subscribed_; }, 10);
}

FleetWatcher::~FleetWatcher()
{
    mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
}

void FleetWatcher::OnConnect(mosquitto *mosq, void *self, int rc)
{
    // Runs again after each reconnection, which renews the subscription even if the broker lost
    // it.
    if (rc == 0 && mosquitto_subscribe(mosq, nullptr, "tev/#", 1) == MOSQ_ERR_SUCCESS)
        static_cast<FleetWatcher *>(self)->subscribed_ = true;
}

void FleetWatcher::OnMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    // The library frees the message after the callback, so it is copied; the payload has a length
    // and no terminating zero.
    static_cast<FleetWatcher *>(self)->messages_.push_back(
        {message->topic, std::string(static_cast<const char *>(message->payload), size_t(message->payloadlen)),
         message->retain});
}

bool FleetWatcher::waitFor(const std::function<bool()> &done, double seconds)
{
    for (double deadline = Now() + seconds; !done();) {
        if (Now() >= deadline)
            return false;
        // A stopped broker makes the loop fail. The result of the reconnection is ignored because
        // the next pass tries again until the deadline.
        if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) {
            usleep(50000);
            mosquitto_reconnect(mosq_);
        }
    }
    return true;
}

std::string FleetWatcher::next(const std::string &topic, size_t *seen, double seconds)
{
    std::string found = "(none)";
    waitFor(
        [&] {
            // Counts only messages of this topic. With *seen at 1 and topics A, B, A, the first A
            // is passed over, B is not counted, and the second A is returned with *seen at 2. On a
            // timeout *seen stays unchanged.
            for (size_t count = 0, i = 0; i < messages_.size(); ++i) {
                if (messages_[i].topic == topic && count++ == *seen) {
                    found = messages_[i].payload;
                    ++*seen;
                    return true;
                }
            }
            return false;
        },
        seconds);
    return found;
}

std::vector<std::string> FleetWatcher::payloads(const std::string &topic) const
{
    std::vector<std::string> found;
    for (const FleetMessage &message : messages_) {
        if (message.topic == topic)
            found.push_back(message.payload);
    }
    return found;
}

TevfleetProcess::TevfleetProcess(const std::string &databaseSocket, std::vector<std::string> extra)
{
    char pattern[] = "/tmp/tevfleet-log-XXXXXX";
    int fd = mkstemp(pattern);
    // Only the unique file name is needed; Spawn opens the file again for the child.
    close(fd);
    logPath_ = pattern;
    std::vector<std::string> words = {TEVFLEET_BINARY,  "-v", "--plain-tcp", "--database", databaseSocket,
                                      "--retry-window", "1"};
    words.insert(words.end(), extra.begin(), extra.end());
    pid_ = Spawn(words, logPath_);
}

TevfleetProcess::~TevfleetProcess()
{
    // After wait pid_ is -1 and nothing is left to end. SIGKILL also ends a process the test has
    // halted with SIGSTOP.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        WaitForChildWithin(pid_, 10, "tevfleet");
    }
    unlink(logPath_.c_str());
}

void TevfleetProcess::signal(int number) const
{
    ::kill(pid_, number);
}

int TevfleetProcess::wait(double seconds)
{
    int status = WaitForChildWithin(pid_, seconds, "tevfleet");
    // The child has been waited for and its pid may be reused, so signal must be called before
    // wait.
    pid_ = -1;
    return status;
}

std::string TevfleetProcess::log() const
{
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
