// SPDX-License-Identifier: MIT
/*
 * main.cpp - tevfleet's command line.
 */
#include "FleetClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the command line into a FleetOptions and hands it to FleetRun, whose result becomes the
// exit status. Arguments are read from left to right, and a request for help or a bad argument
// ends the program before FleetRun is reached. Usage returns the status it is given, so main can
// print and leave in one statement: 0 on stdout for help, 2 on stderr for an error.
int Usage(FILE *out, int status)
{
    std::fprintf(out, "Usage: tevfleet [OPTIONS]\n"
                      "The device's panel, presence and events on the fleet's MQTT broker, as\n"
                      "\"fleet.config\" in the database configures it (nothing when not enabled).\n"
                      "\n"
                      "Options:\n"
                      "  -v                      more log lines (repeat for more)\n"
                      "  --tls-dir DIR           ca.crt, device.crt and device.key (/etc/tevfleet)\n"
                      "  --database ENDPOINT     a socket path or HOST:PORT instead of the device's server\n"
                      "  --plain-tcp             no TLS (tests with a local broker only)\n"
                      "  --retry-window SECONDS  the window of the retry slots (30; tests only)\n"
                      "  -h, --help              this help\n");
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    FleetOptions options;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        // An option that needs a value matches only if another argument follows; a trailing
        // "--tls-dir" therefore falls through to the usage error. So does "--retry-window 0",
        // since the window must be above zero.
        bool hasValue = i + 1 < argc;
        if (std::strcmp(argument, "-v") == 0)
            ++options.verbosity;
        else if (std::strcmp(argument, "--plain-tcp") == 0)
            options.plainTcp = true;
        else if (std::strcmp(argument, "--tls-dir") == 0 && hasValue)
            options.tlsDirectory = argv[++i];
        else if (std::strcmp(argument, "--database") == 0 && hasValue)
            options.database = argv[++i];
        else if (std::strcmp(argument, "--retry-window") == 0 && hasValue && std::atof(argv[i + 1]) > 0)
            options.spreadWindow = std::atof(argv[++i]);
        else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
            return Usage(stdout, 0);
        else
            return Usage(stderr, 2);
    }
    return FleetRun(options);
}
