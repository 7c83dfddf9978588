/* SPDX-License-Identifier: MIT */
/*
 * panel_web_assets.h - the pages' files, built into the programs that
 * serve them: panel_web's (tools/panel/page), fleet_web's (tools/fleet/page
 * with the panel's drawing).
 */
#ifndef PANEL_WEB_ASSETS_H
#define PANEL_WEB_ASSETS_H

#include <cstddef>

struct PanelWebAsset {
    const char *path; /* "/panel.js"; nullptr ends the table */
    const unsigned char *bytes;
    size_t size;
};

extern const PanelWebAsset kPanelWebAssets[];
extern const PanelWebAsset kFleetWebAssets[];

#endif
