/* SPDX-License-Identifier: MIT */
/*
 * Frame.h - the service's frame: start-up and tear-down, the run loop and
 * the three timers of the run.  It sits on top: it calls the modules, and
 * no module includes this header.
 *
 * The timer callbacks are the service's algorithm: each one is the
 * sequence of module calls its tick makes.
 */
#ifndef TEV2UI_FRAME_H
#define TEV2UI_FRAME_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

/* What main does: start-up, the run, tear-down; the exit status (0 or 1). */
int Tev2UIMain(int argc, char **argv);

/* Registers the exit handler, adds the three timers of the run and runs
 * the run loop until SIGTERM stops it; then tells the service manager
 * that it stops and publishes the panel as the exit handler will leave
 * it.  Always NULL. */
OBErrorRef UIProcess(void);
/* The exit handler: darkens the LED bar. */
void __UIAtExitCallBack(void);

/* The ticks of the run (timers made by UIProcess). */
void __UITimerCallBack(OBRunLoopTimerRef timer, void *context);   /* 20 ms */
void __UITimer1sCallBack(OBRunLoopTimerRef timer, void *context); /* 1 s */
void __UITimer2sCallBack(OBRunLoopTimerRef timer, void *info);    /* 2 s */

/* Every variable of the service state back at its value at process
 * start, module by module (tests).  The database object and the signals
 * timer are owned references: ConfigurationFinalize and SignalsFinalize
 * release them; this leaves them alone. */
void ServiceResetState(void);

#endif
