/* SPDX-License-Identifier: MIT */
/*
 * FleetTestSupport.h - a real mosquitto on a private port of 127.0.0.1,
 * a watcher subscribed to every device's topics, and tevfleet as a child
 * process against a private redis-server.
 */
#ifndef TEST_FLEET_SUPPORT_H
#define TEST_FLEET_SUPPORT_H

#include <mosquitto.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

/* mosquitto with plain TCP on a free port of 127.0.0.1, anonymous
 * clients allowed, sessions kept over a restart (persistence in its own
 * directory). */
class MosquittoBroker {
public:
    MosquittoBroker();
    ~MosquittoBroker();
    bool start();
    void stop(); /* SIGTERM: the broker saves its sessions */
    int port() const { return port_; }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct FleetMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

/* An MQTT client that subscribes to "tev/#" with QoS 1 in a session that
 * outlives a broker's restart, and keeps what arrives. */
class FleetWatcher {
public:
    explicit FleetWatcher(int port);
    ~FleetWatcher();
    bool connected() const { return subscribed_; }
    /* Pumps the connection (connecting again when it was lost) until
     * `done` holds or `seconds` passed; whether it holds. */
    bool waitFor(const std::function<bool()> &done, double seconds = 20);
    /* Waits until a message on `topic` (after the first `skip` of them)
     * arrives; its payload, or "(none)". */
    std::string next(const std::string &topic, size_t *seen, double seconds = 20);
    const std::vector<FleetMessage> &messages() const { return messages_; }
    std::vector<std::string> payloads(const std::string &topic) const;

private:
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void OnConnect(mosquitto *, void *self, int rc);
    mosquitto *mosq_ = nullptr;
    bool subscribed_ = false;
    std::vector<FleetMessage> messages_;
};

/* tevfleet as a child, with standard error in a file. */
class TevfleetProcess {
public:
    TevfleetProcess(const std::string &databaseSocket, std::vector<std::string> extra = {});
    ~TevfleetProcess();
    pid_t pid() const { return pid_; }
    void signal(int number) const;
    /* Waits for it to end; its exit status (128 + signal when killed). */
    int wait(double seconds = 20);
    std::string log() const;

private:
    pid_t pid_ = -1;
    std::string logPath_;
};

#endif
