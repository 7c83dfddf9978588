/* SPDX-License-Identifier: MIT */
/*
 * Tev2UI.h - the whole service, for code that needs more than one module
 * (the executables' mains, the tests).  A module includes the headers of
 * the modules it uses, not this one.
 *
 * Everything runs on the main thread's run loop; the signal handlers run
 * only inside the signals timer's callback, so nothing is locked.
 *
 * The names do not follow one pattern (handle_button_down, __UITimerCallBack,
 * SdCard_Handling, counter, out_status...): the device's other programs,
 * its tools and its documentation know the service by these names, so
 * they stay as they are.  New names follow the module prefix of their
 * file.
 */
#ifndef TEV2UI_H
#define TEV2UI_H

#include "Button.h"
#include "Configuration.h"
#include "Events.h"
#include "Frame.h"
#include "FrontPanel.h"
#include "HelperCommand.h"
#include "Notify.h"
#include "Panel.h"
#include "Recover.h"
#include "SdCard.h"
#include "Signals.h"
#include "Status.h"
#include "Vpn.h"

#endif
