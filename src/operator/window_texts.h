// SPDX-License-Identifier: Apache-2.0
// The texts of the window's own controls (the dialog templates) in both languages, and the
// window's texts that the string table does not hold.
#pragma once

#include <string>
#include <string_view>

#include "text/strings.h"

namespace kestrun {

struct WindowTexts {
    // Main window.
    std::string_view SelectFirmware;
    std::string_view ChipList;
    std::string_view StartUpgrade;
    std::string_view AutoUpgrade;
    std::string_view Notes;
    std::string_view Clear;
    std::string_view ViewNotes;
    // About box.
    std::string_view AboutCaption;
    std::string_view AboutLine;
    std::string_view Ok;
    // Shown when the window is closed while an upgrade runs.
    std::string_view CloseWhileRunning;
    // The refresh button's tooltip and its name for screen readers.
    std::string_view RefreshToolTip;
    std::string_view RefreshName;
    // A device list line's tooltip: the chip's interface path and USB port.
    std::string_view DevicePath;
    std::string_view DevicePort;
    std::string_view PortUnknown;
    // Saving the log: the context menu's entry, the file dialog's title and filter, and the
    // message when the file cannot be written (see SaveLogFailure).
    std::string_view SaveLog;
    std::string_view SaveLogCaption;
    std::string_view TextFiles;
    std::string_view SaveLogFailed;
    // Log lines: a USB port that another program holds (its chip is neither listed nor
    // touched), and one whose lock cannot be made (%1 the port, %2 the reason).
    std::string_view PortInUse;
    std::string_view PortLockFailed;
};

const WindowTexts& WindowTextsFor(Language language);
// The texts in CurrentLanguage().
const WindowTexts& Texts();

// The message when the log cannot be saved to `path`, for the system's `reason`, in
// CurrentLanguage().
std::string SaveLogFailure(std::string_view path, std::string_view reason);

// The log line for a USB port left alone or driven without its lock, in CurrentLanguage().
std::string PortLockNote(std::string_view port, bool busy, std::string_view reason);

// The log line for a trace `file` that cannot be written, for the system's `reason` (string 139),
// in CurrentLanguage().
std::string TraceWriteNote(std::string_view file, std::string_view reason);

// The log line for a chip that cannot be opened for a run, for the bus's `reason` (string 140),
// in CurrentLanguage().
std::string ChipOpenNote(std::string_view reason);

// The tooltip of a device list line, in CurrentLanguage(): the path and the port (empty when
// the bus does not know it) on two lines.
std::string DeviceToolTip(std::string_view path, std::string_view port);

}  // namespace kestrun
