/* SPDX-License-Identifier: MIT */
/*
 * panel_web_gate.h - the page server's connections, kept so that clients
 * that send slowly, or nothing, cannot stop its answers.
 *
 * cpp-httplib gives each connection a thread of a fixed pool as soon as it
 * is accepted, and a thread waits on its client for as long as bytes keep
 * trickling in: a few connections that send their headers a byte a second
 * would take every thread, and every other request would queue behind
 * them.  Here a connection first waits at a gate, one thread for all of
 * them, which reads the request's head as it arrives; a connection is
 * closed when its head has not arrived within the head deadline, and the
 * longest waiting one when more are waiting than the gate holds.  Only a
 * connection with its whole head read gets one of the server's threads,
 * for one request (no connection is kept alive after its answer), and
 * when every thread is busy it gets the busy answer at once instead of a
 * place in a queue.
 */
#ifndef PANEL_WEB_GATE_H
#define PANEL_WEB_GATE_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>

namespace PanelWeb {

struct GateLimits {
    /* Requests served at once, event streams included. */
    size_t threads = 16;
    /* Connections whose request head is still coming. */
    size_t waiting = 128;
    /* From the accept to the head's last byte; reads of a request end then too. */
    std::chrono::milliseconds headDeadline{3000};
    /* How long one write may wait for the client to take bytes. */
    std::chrono::milliseconds writeTimeout{5000};
    /* The bytes a request receives when every thread is busy: a whole
     * HTTP response, sent without waiting. */
    std::string busyAnswer;
};

/* An httplib server whose connections pass the gate first. */
class GatedServer : public httplib::Server {
public:
    explicit GatedServer(GateLimits limits);
    ~GatedServer() override;
    GatedServer(const GatedServer &) = delete;
    GatedServer &operator=(const GatedServer &) = delete;

    /* Serves the bound port until stop(); when it returns every
     * connection is closed and every thread of the server has ended. */
    bool Serve();

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        int socket;
        Clock::time_point deadline;
        std::string head;
    };

    /* httplib's accept thread hands each connection over here. */
    bool process_and_close_socket(int socket) override;

    void GateLoop();
    bool TakeArrivals();
    /* Whether the connection still waits; reads what has arrived and
     * passes it on once the head is whole. */
    bool ReadMore(Waiting &waiting);
    void PassOn(Waiting &&waiting);
    void ServeOne(Waiting waiting);

    GateLimits limits_;
    /* Accepted sockets, by number, from the accept thread to the gate;
     * closing the writing end stops the gate. */
    int arrivals_[2] = {-1, -1};
    std::deque<Waiting> waiting_;
    std::atomic<size_t> busy_{0};
    std::unique_ptr<httplib::ThreadPool> workers_;
    std::thread gate_;
};

} // namespace PanelWeb

#endif
