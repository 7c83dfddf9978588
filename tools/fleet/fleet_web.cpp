// SPDX-License-Identifier: MIT
/*
 * fleet_web.cpp - every device of a fleet on one page: what each one's
 * tevfleet publishes to the fleet's MQTT broker, for a support engineer.
 *
 *   fleet_web [--port N] [--broker HOST] [--broker-port N] --ca FILE
 *             --certificate FILE --key FILE [--client-id ID]
 *   fleet_web [--port N] [--broker HOST] [--broker-port N] --plain
 *
 * The page (tools/fleet/page) shows a grid of the devices with their
 * lamps and LED bar drawn small, whether each is online and how long ago
 * it changed, filters for the devices that need a look, and one device
 * opened: its panel drawn large as panel_web --read-only draws it, and
 * its recent events.  It is served on 127.0.0.1 only, by the server
 * panel_web uses (page_server.h), and its changes are pushed as
 * server-sent events (/events) in batches, at most four a second.
 *
 * fleet_web subscribes to "tev/+/#" with its certificate (common name
 * "fleet-web", which the broker lets read everything and publish
 * nothing) and publishes nothing.  --plain is for tests against a broker
 * of their own: plain TCP, no certificate.
 */
#include "fleet_mqtt.h"
#include "fleet_state.h"
#include "page_server.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace FleetWeb;

namespace {

struct Options {
    int port = 8081;
    BrokerOptions broker;
};

void Usage(FILE *to)
{
    std::fputs("usage: fleet_web [--port N] [--broker HOST] [--broker-port N] --ca FILE\n"
               "                 --certificate FILE --key FILE [--client-id ID]\n"
               "       fleet_web [--port N] [--broker HOST] [--broker-port N] --plain\n"
               "Serves the fleet's devices, as their tevfleet publish them to the MQTT broker\n"
               "(localhost:8883 by default), on http://127.0.0.1:N/ (8081 by default).  The\n"
               "certificate is fleet_web's own (common name \"fleet-web\"), the CA the fleet's.\n"
               "--plain connects over plain TCP without a certificate: for tests only.\n",
               to);
}

bool ParseOptions(int argc, char **argv, Options *options)
{
    // clang-format off
    static const option kLongOptions[] = {
        {"port", required_argument, nullptr, 'p'},        {"broker", required_argument, nullptr, 'b'},
        {"broker-port", required_argument, nullptr, 'P'}, {"ca", required_argument, nullptr, 'a'},
        {"certificate", required_argument, nullptr, 'c'}, {"key", required_argument, nullptr, 'k'},
        {"client-id", required_argument, nullptr, 'i'},   {"plain", no_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},              {nullptr, 0, nullptr, 0},
    };
    // clang-format on
    BrokerOptions &broker = options->broker;
    for (;;) {
        const int option = getopt_long(argc, argv, "h", kLongOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'p': if (!PanelWeb::ParsePort(optarg, &options->port)) return false; break;
        case 'b': broker.host = optarg; break;
        case 'P': if (!PanelWeb::ParsePort(optarg, &broker.port)) return false; break;
        case 'a': broker.ca = optarg; break;
        case 'c': broker.certificate = optarg; break;
        case 'k': broker.key = optarg; break;
        case 'i': broker.clientId = optarg; break;
        case 'T': broker.plain = true; break;
        case 'h': Usage(stdout); std::exit(0);
        default: return false;
        }
    }
    if (optind != argc || broker.host.empty() || broker.clientId.empty())
        return false;
    if (!broker.plain && (broker.ca.empty() || broker.certificate.empty() || broker.key.empty())) {
        std::fprintf(stderr, "fleet_web: the broker is reached over TLS: give --ca, --certificate and --key\n");
        return false;
    }
    return true;
}

/* Each stream: everything first, then what changed, batched. */
PanelWeb::NextEvent Batches(FleetState *state)
{
    return [state, seen = uint64_t(0), lastSent = std::chrono::steady_clock::time_point()](
               std::chrono::milliseconds timeout, std::string *event) mutable {
        seen = state->WaitBatch(seen, lastSent, timeout, event);
        if (state->closed())
            return false;
        if (!event->empty())
            lastSent = std::chrono::steady_clock::now();
        return true;
    };
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage(stderr);
        return 2;
    }
    /* Every thread leaves the stop signals to main, which stops
     * everything in order. */
    const sigset_t stopSignals = PanelWeb::BlockStopSignals();

    FleetState state;
    PanelWeb::LocalPageServer server(PanelWeb::PageServerLimits{"the fleet page's server is busy\n"});
    server.ServeAssets(kFleetWebAssets);
    server.ServeEvents("/events", [&state] { return Batches(&state); });
    if (!server.Bind(options.port)) {
        std::fprintf(stderr, "fleet_web: cannot listen on 127.0.0.1:%d: %s\n", options.port, std::strerror(errno));
        return 1;
    }
    FleetSubscriber subscriber(options.broker, &state);
    std::string error;
    if (!subscriber.Start(&error)) {
        std::fprintf(stderr, "fleet_web: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "fleet_web: serving http://127.0.0.1:%d/ (the broker %s:%d%s)\n", options.port,
                 options.broker.host.c_str(), options.broker.port, options.broker.plain ? ", plain TCP" : "");

    server.ServeUntilStopped(stopSignals, [&state] { state.Close(); });
    subscriber.Stop();
    return 0;
}
