/*
 * Recover.cpp - network recovery schedules and helper starts.
 */
#include "Tev2UI.h"

OBErrorRef RecoverInitialize(void)
{
    return nullptr;
}

void RecoverFinalize(void) {}

void handle_recover_processes(void) {}
