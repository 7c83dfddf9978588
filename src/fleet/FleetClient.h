/* SPDX-License-Identifier: MIT */
/*
 * FleetClient.h - tevfleet: the device's panel, presence and events on an
 * MQTT broker, read-only.
 *
 * One thread, one poll loop over the broker's socket, the subscribed
 * database connection and a signal descriptor.  It publishes and
 * subscribes to nothing on the broker: no message can act on the device.
 */
#ifndef FLEET_CLIENT_H
#define FLEET_CLIENT_H

#include "FleetSchedule.h"

#include <string>

struct FleetOptions {
    std::string tlsDirectory = "/etc/tevfleet";
    bool plainTcp = false; /* tests only: no TLS */
    std::string database;  /* empty: the device's own endpoints */
    int verbosity = 0;
    double spreadWindow = kFleetSpreadWindow; /* tests: a shorter window of retry slots */
};

/* Runs until SIGTERM or SIGINT; the process's exit status. */
int FleetRun(const FleetOptions &options);

#endif
