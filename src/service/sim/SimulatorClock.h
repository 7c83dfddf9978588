/* SPDX-License-Identifier: MIT */
/*
 * SimulatorClock.h - the simulator executable's clock switches
 * (TEV2UI_CLOCK_RATE, TEV2UI_RUN_SECONDS, TEV2UI_ALLOCATION_REPORT; see
 * SimulatorClock.cpp).
 */
#ifndef TEV2UI_SIMULATOR_CLOCK_H
#define TEV2UI_SIMULATOR_CLOCK_H

/* Replaces the object library's clock when one of the switches is set in
 * the environment; true when it did.  Called once, before the service
 * starts. */
bool SimulatorClockInstallFromEnvironment(void);

#endif
