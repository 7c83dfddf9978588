/* SPDX-License-Identifier: MIT */
/*
 * HelperCommandPrivate.h - the reading of the block devices behind a
 * helper's file, with the sysfs root as a parameter, so that the tests
 * can give it a tree of their own: removable media cannot be made on a
 * test machine.
 */
#ifndef TEV2UI_HELPER_COMMAND_PRIVATE_H
#define TEV2UI_HELPER_COMMAND_PRIVATE_H

#include "HelperCommand.h"

/* What the block device `device` (a file's st_dev) is, read from sysfs
 * at `sysfs` ("/sys" in the service). */
typedef enum HelperCommandMedia {
    kHelperCommandMediaFixed,     /* the device's own: a fixed disk, or no block device at all
                                   * (tmpfs, network and pseudo file systems) */
    kHelperCommandMediaRemovable, /* a disk, or a partition of one, that can be taken out */
    kHelperCommandMediaUnknown    /* a block device that sysfs does not show */
} HelperCommandMedia;

/* Removable: the disk's "removable" attribute is "1", or the disk is
 * attached over USB or MMC (an SD card in a slot and many USB sticks and
 * card readers report 0).  The disk that holds `trustedDevice` (the root
 * file system's; the device may boot from an SD card or MMC) is fixed,
 * every partition of it. */
HelperCommandMedia __HelperCommandMediaOf(dev_t device, dev_t trustedDevice, const char *sysfs);

#endif
