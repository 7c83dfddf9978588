// SPDX-License-Identifier: MIT
/*
 * page_server.cpp - the PC tools' local page server: its refusals, its
 * files and its event streams.
 */
#include "page_server.h"

#include <Common/Misc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace PanelWeb {

namespace {

constexpr size_t kServerThreads = 16;
/* A browser on this machine sends a request's head in one write, within
 * milliseconds; a connection that has not sent it in 3 s is not one, or
 * is one the browser opened ahead and reopens when it needs it. */
constexpr auto kHeadDeadline = std::chrono::seconds(3);
/* Connections waiting for their head at once, beyond which the longest
 * waiting is closed: each costs a descriptor and a few bytes, no thread. */
constexpr size_t kWaitingConnections = 128;
/* A stream whose client stopped reading fills the socket's buffers; the
 * next write then waits this long and the stream ends. */
constexpr auto kWriteTimeout = std::chrono::seconds(5);

const char *ContentType(const std::string &path)
{
    if (path.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (path.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (path.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

/* A page of another site that framed this one, made transparent over its
 * own, could have the panel's button pressed by a click meant for it. */
constexpr const char *kFrameAncestors = "frame-ancestors 'none'";

/* The policy without its own frame-ancestors directive, with ours. */
std::string WithFrameAncestorsNone(const std::string &policy)
{
    std::string result;
    size_t start = 0;
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string::npos)
            end = policy.size();
        std::string directive = policy.substr(start, end - start);
        const size_t first = directive.find_first_not_of(" \t");
        if (first != std::string::npos && directive.compare(first, 15, "frame-ancestors") != 0)
            result += directive.substr(first) + "; ";
        start = end + 1;
    }
    return result + kFrameAncestors;
}

/* Sent as it is, when every thread is busy, so carries what every
 * answer carries. */
std::string BusyAnswer(const std::string &text)
{
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(text.size()) +
           "\r\nRetry-After: 1\r\nConnection: close\r\nX-Frame-Options: DENY\r\n"
           "Content-Security-Policy: " +
           kFrameAncestors + "\r\n\r\n" + text;
}

void RefuseFraming(httplib::Response &response)
{
    response.headers.erase("X-Frame-Options");
    response.set_header("X-Frame-Options", "DENY");
    auto [first, last] = response.headers.equal_range("Content-Security-Policy");
    if (first == last)
        response.set_header("Content-Security-Policy", kFrameAncestors);
    for (auto header = first; header != last; ++header)
        header->second = WithFrameAncestorsNone(header->second);
}

/* One of the event streams' places, given back when the stream's
 * response goes, however the stream ended. */
class StreamSlot {
public:
    static std::shared_ptr<StreamSlot> Take(std::atomic<size_t> *open, size_t most)
    {
        size_t now = open->load();
        do {
            if (now >= most)
                return nullptr;
        } while (!open->compare_exchange_weak(now, now + 1));
        return std::shared_ptr<StreamSlot>(new StreamSlot(open));
    }
    ~StreamSlot() { open_->fetch_sub(1); }
    StreamSlot(const StreamSlot &) = delete;
    StreamSlot &operator=(const StreamSlot &) = delete;

private:
    explicit StreamSlot(std::atomic<size_t> *open) : open_(open) {}
    std::atomic<size_t> *open_;
};

/* A page reached by another name than this machine's loopback address
 * (DNS rebinding) gets nothing. */
bool HostIsLoopback(const std::string &host)
{
    const std::string name = host.substr(0, host.rfind(':'));
    return name == "127.0.0.1" || name == "localhost";
}

/* No request of the pages has a body: one that came slowly would hold a
 * thread while it did. */
bool HasBody(const httplib::Request &request)
{
    const std::string length = request.get_header_value("Content-Length");
    return request.has_header("Transfer-Encoding") || length.find_first_not_of('0') != std::string::npos;
}

} // namespace

sigset_t BlockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return signals;
}

void WaitForStop(const sigset_t &signals)
{
    int signal = 0;
    sigwait(&signals, &signal);
}

bool ParsePort(const char *text, int *port)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1 || value > 65535)
        return false;
    *port = int(value);
    return true;
}

std::string JsonString(std::string_view text)
{
    std::string json(MiscJSONEscape(text.data(), text.size(), nullptr, 0) + 2, '"');
    MiscJSONEscape(text.data(), text.size(), json.data() + 1, json.size() - 2);
    return json;
}

LocalPageServer::LocalPageServer(PageServerLimits limits)
    : limits_(std::move(limits)),
      server_(GateLimits{kServerThreads, kWaitingConnections, kHeadDeadline, kWriteTimeout, BusyAnswer(limits_.busyText)})
{
    server_.set_pre_routing_handler([](const httplib::Request &request, httplib::Response &response) {
        if (!HostIsLoopback(request.get_header_value("Host")))
            response.status = 403;
        else if (HasBody(request))
            response.status = 413;
        else
            return httplib::Server::HandlerResponse::Unhandled;
        return httplib::Server::HandlerResponse::Handled;
    });
    /* Every answer, the refusals and the event streams included. */
    server_.set_post_routing_handler(
        [](const httplib::Request &, httplib::Response &response) { RefuseFraming(response); });
}

void LocalPageServer::ServeAssets(const PanelWebAsset *assets)
{
    for (const PanelWebAsset *asset = assets; asset->path; asset++) {
        const std::string path = asset->path == std::string("/index.html") ? "/" : asset->path;
        server_.Get(path, [asset](const httplib::Request &, httplib::Response &response) {
            response.set_header("Cache-Control", "no-cache");
            response.set_content(reinterpret_cast<const char *>(asset->bytes), asset->size, ContentType(asset->path));
        });
    }
}

void LocalPageServer::ServeEvents(const std::string &path, std::function<NextEvent()> open)
{
    server_.Get(path, [this, open](const httplib::Request &, httplib::Response &response) {
        Events(response, open());
    });
}

void LocalPageServer::Events(httplib::Response &response, NextEvent next)
{
    response.set_header("Cache-Control", "no-cache");
    /* A stream beyond the cap needs a free thread to be refused on. */
    const size_t most = std::min(limits_.maxEventStreams, kServerThreads - 1);
    std::shared_ptr<StreamSlot> slot = StreamSlot::Take(&openStreams_, most);
    if (!slot) {
        response.status = 503;
        response.set_header("Retry-After", "5");
        response.set_content("too many event streams open\n", "text/plain");
        return;
    }
    /* The slot lives as long as the provider, that is the response. */
    response.set_chunked_content_provider(
        "text/event-stream", [this, slot, next = std::move(next)](size_t, httplib::DataSink &sink) {
            std::string data;
            if (!next(limits_.eventKeepAlive, &data))
                return false;
            const std::string event = data.empty() ? std::string(": still here\n\n") : "data: " + data + "\n\n";
            return sink.write(event.data(), event.size());
        });
}

void LocalPageServer::ServeUntilStopped(const sigset_t &stopSignals, const std::function<void()> &closeSources)
{
    std::thread listener([this] { Listen(); });
    WaitForStop(stopSignals);
    closeSources();
    Stop();
    listener.join();
}

} // namespace PanelWeb
