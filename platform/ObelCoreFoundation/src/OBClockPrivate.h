/*
 * OBClockPrivate.h - what the run loop needs from the replaceable clock.
 */
#ifndef OB_CLOCK_PRIVATE_H
#define OB_CLOCK_PRIVATE_H

#include <ObelCoreFoundation/OBRunLoop.h>

/* Blocks until the current clock reaches `deadline` (a virtual clock jumps
 * there at once).  Returns at once for a deadline that has passed. */
void __OBClockWaitUntil(OBAbsoluteTime deadline);

#endif
