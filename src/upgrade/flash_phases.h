// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "device/chip_link.h"
#include "image/image_store.h"
#include "upgrade/upgrade_view.h"

namespace kestrun {

// The last three phases of a run, each with its caption, its done or fail mark and its
// progress bar positions. Every command goes under report id 1 only; image bytes travel in
// 4096-byte data reports inside transfer windows of 0xF000 bytes.

// Erases the sectors the image will occupy (one more than needed, and the sector at 0xF000
// for images below 0xF000 bytes), or the whole chip for images of 0x80000 bytes and more,
// polling the busy status 100 ms apart at most 2,499 times.
bool RunErase(ChipLink& link, const ImageStore& image, UpgradeView& view);

// Writes the image from flash address 0: the full windows, then the tail window (always sent).
// Ends with the bar at 80, or at 0 before the fail mark.
bool RunProgram(ChipLink& link, const ImageStore& image, UpgradeView& view);

// Reads the same windows back and compares them with the image byte for byte.
bool RunVerify(ChipLink& link, const ImageStore& image, UpgradeView& view);

}  // namespace kestrun
