/*
 * Button.cpp - the 1 s tick: front-panel button, LED bar, recovery step.
 */
#include "Tev2UI.h"

void __UITimer1sCallBack(OBRunLoopTimerRef timer, void *context)
{
    handle_recover_processes();
}
