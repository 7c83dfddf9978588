/* SPDX-License-Identifier: MIT */
/*
 * panel_web_assets.h - the page's files (tools/panel/page), built into
 * panel_web.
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

#endif
