// SPDX-License-Identifier: MIT
/*
 * FrontPanel.cpp - what the front panel shows, kept in the database as
 * the hash "frontPanel.info".
 *
 * The hash holds meanings ("blinking", "erase-warning"), not levels, so
 * it changes when the panel's state changes and not with every blink; a
 * panel that shows the same thing costs no command at all.
 */
#include "FrontPanelPrivate.h"

#include "Configuration.h"
#include "Panel.h"
#include "Recover.h"
#include "SdCard.h"
#include "Vpn.h"

#include <Common/Event.h>
#include <ObelCoreFoundation/OBHolder.hpp>

#include <iterator>

FrontPanelState __frontPanel;

void _FrontPanelResetState(void)
{
    __frontPanel = FrontPanelState{};
}

namespace {

OBStringRef FrontPanelKey(void)
{
    return OBSTR("frontPanel.info");
}

/* Constant texts are returned with a reference of their own, like the
 * numbers, so that every field's text is released the same way. */
OBStringRef RetainedText(OBStringRef text)
{
    return static_cast<OBStringRef>(OBRetain(text));
}

OBStringRef CreateNumberText(int32_t number)
{
    return OBStringCreateWithFormat(nullptr, nullptr, OBSTR("%d"), int(number));
}

OBStringRef CreateBooleanText(bool flag)
{
    return RetainedText(flag ? OBSTR("TRUE") : OBSTR("FALSE"));
}

OBStringRef CreateLineText(StatusLine line)
{
    switch (line) {
    case kStatusLineOn: return RetainedText(OBSTR("on"));
    case kStatusLineBlinking: return RetainedText(OBSTR("blinking"));
    case kStatusLineOff: break;
    }
    return RetainedText(OBSTR("off"));
}

OBStringRef CreateBarModeText(ButtonLEDBarMode mode)
{
    switch (mode) {
    case kButtonLEDBarUsage: return RetainedText(OBSTR("usage"));
    case kButtonLEDBarEraseWarning: return RetainedText(OBSTR("erase-warning"));
    case kButtonLEDBarResetWarning: return RetainedText(OBSTR("reset-warning"));
    case kButtonLEDBarDark: break;
    }
    return RetainedText(OBSTR("dark"));
}

OB_CONST_STRING_DEFINE(kFrontPanelLine0, "line0");
OB_CONST_STRING_DEFINE(kFrontPanelLine1, "line1");
OB_CONST_STRING_DEFINE(kFrontPanelLEDBar, "ledBar");
OB_CONST_STRING_DEFINE(kFrontPanelLEDBarLit, "ledBarLit");
OB_CONST_STRING_DEFINE(kFrontPanelLEDBarEdge, "ledBarEdge");
OB_CONST_STRING_DEFINE(kFrontPanelButton, "button");
OB_CONST_STRING_DEFINE(kFrontPanelButtonHeld, "buttonHeld");
OB_CONST_STRING_DEFINE(kFrontPanelPanelAnswered, "panelAnswered");
OB_CONST_STRING_DEFINE(kFrontPanelLastChange, "lastChange");

/* One field of the hash: its name, whether two views differ in it, and
 * its text for a view (owned by the caller). */
struct Field {
    OBStringRef name;
    bool (*differs)(const FrontPanelView &, const FrontPanelView &);
    OBStringRef (*createText)(const FrontPanelView &);
};

using View = const FrontPanelView &;

// clang-format off
const Field kFields[] = {
    {kFrontPanelLine0, [](View a, View b) { return a.lines.line0 != b.lines.line0; },
        [](View v) { return CreateLineText(v.lines.line0); }},
    {kFrontPanelLine1, [](View a, View b) { return a.lines.line1 != b.lines.line1; },
        [](View v) { return CreateLineText(v.lines.line1); }},
    {kFrontPanelLEDBar, [](View a, View b) { return a.bar.mode != b.bar.mode; },
        [](View v) { return CreateBarModeText(v.bar.mode); }},
    {kFrontPanelLEDBarLit, [](View a, View b) { return a.bar.lit != b.bar.lit; },
        [](View v) { return CreateNumberText(v.bar.lit); }},
    {kFrontPanelLEDBarEdge, [](View a, View b) { return a.bar.edge != b.bar.edge; },
        [](View v) { return CreateBooleanText(v.bar.edge); }},
    {kFrontPanelButton, [](View a, View b) { return (a.buttonHeld > 0) != (b.buttonHeld > 0); },
        [](View v) { return RetainedText(v.buttonHeld > 0 ? OBSTR("held") : OBSTR("released")); }},
    {kFrontPanelButtonHeld, [](View a, View b) { return a.buttonHeld != b.buttonHeld; },
        [](View v) { return CreateNumberText(v.buttonHeld); }},
    {kFrontPanelPanelAnswered, [](View a, View b) { return a.panelAnswered != b.panelAnswered; },
        [](View v) { return CreateBooleanText(v.panelAnswered); }},
};
// clang-format on

constexpr size_t kFieldCount = std::size(kFields);

/* The fields of one write: the changed ones and "lastChange". */
class FieldWrite {
public:
    void add(OBStringRef subKey, OBStringRef text)
    {
        subKeys_[count_] = subKey;
        texts_[count_].reset(text);
        values_[count_] = text;
        count_++;
    }
    bool send(OBStringRef key) const
    {
        return DatabaseSetValues(ConfigurationGetDatabase(), key, subKeys_, values_, int32_t(count_));
    }

private:
    OBStringRef subKeys_[kFieldCount + 1] = {};
    OBTypeRef values_[kFieldCount + 1] = {};
    OBHolder<OBStringRef> texts_[kFieldCount + 1];
    size_t count_ = 0;
};

void PublishView(const FrontPanelView &view)
{
    /* A connection made again means a server that may have restarted
     * empty: the hash is written whole again, even when nothing changed. */
    uint32_t reconnects = TevRedisConnectionGetReconnectCount(DatabaseGetRedisConnection());
    if (reconnects != __frontPanel.reconnects)
        __frontPanel.published = false;
    /* The usual case, once a second: nothing changed. */
    if ((__frontPanel.published && view == __frontPanel.view) || ConfigurationGetDatabase() == nullptr)
        return;
    FieldWrite write;
    for (const Field &field : kFields) {
        if (!__frontPanel.published || field.differs(view, __frontPanel.view))
            write.add(field.name, field.createText(view));
    }
    write.add(kFrontPanelLastChange,
              OBStringCreateWithFormat(nullptr, nullptr, OBSTR("%f"), double(OBAbsoluteTimeGetCurrent())));

    /* A restart, or a write that got no reply, leaves the hash unknown:
     * replace it whole, so that no field of an earlier run stays. */
    if (!__frontPanel.published)
        DatabaseDeleteKey(ConfigurationGetDatabase(), FrontPanelKey(), nullptr);
    __frontPanel.published = write.send(FrontPanelKey());
    if (__frontPanel.published) {
        /* tevfleet learns of the change from this, without polling. */
        EventAnnounceChange(ConfigurationGetDatabase(), FrontPanelKey());
        __frontPanel.view = view;
        __frontPanel.reconnects = reconnects;
    }
}

} // namespace

FrontPanelView FrontPanelCurrentView(void)
{
    return {
        StatusComputeLines(SdCardGetTransferPhase(), RecoverGetNetworkReachability(), RecoverIsPlixNetEnabled(),
                           VpnIsConnected()),
        ButtonGetLEDBarShown(),
        ButtonGetHoldCounter(),
        StatusGetButtonSample() >= 0 && PanelGetLEDBarAnswered(),
    };
}

void FrontPanelPublish(void)
{
    PublishView(FrontPanelCurrentView());
}

void FrontPanelPublishStopped(void)
{
    FrontPanelView view = FrontPanelCurrentView();
    const int32_t shown = StatusGetShown();
    view.lines.line0 = (shown & 1) != 0 ? kStatusLineOn : kStatusLineOff;
    view.lines.line1 = (shown & 2) != 0 ? kStatusLineOn : kStatusLineOff;
    view.bar = {kButtonLEDBarDark, 0, false};
    PublishView(view);
}
