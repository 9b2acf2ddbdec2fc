// SPDX-License-Identifier: Apache-2.0
// The command line of the operator window (the Qt and the Windows one), and what it asks the
// window to run on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_bus.h"
#include "device/trace.h"
#include "text/strings.h"
#include "upgrade/pretreatment.h"

namespace kestrun {

struct AppOptions {
    bool Help = false;
    bool Version = false;
    // --sim or --sim=SETTINGS: simulated chips (an empty setup takes the defaults).
    std::optional<std::string> Sim;
    // --lang en|zh: overrides the language of the environment.
    std::optional<Language> Lang;
    // --trace FILE: every exchange with the HID interfaces, one line each.
    std::optional<std::string> Trace;
    // --updater FILE: the updater image that pretreatment writes, instead of the built-in one.
    std::optional<std::string> Updater;
    // FILE: a firmware file (.bin or .hex) loaded after the first survey.
    std::optional<std::string> File;
};

// Parses the arguments after the program name. On error returns nothing and sets `error` to a
// message naming the argument.
std::optional<AppOptions> ParseAppOptions(const std::vector<std::string>& args, std::string& error);

// The --help text.
std::string AppUsage();

// What the window runs on: simulated chips or this machine's HID devices (behind the request
// rules), every exchange traced when asked, and the updater image that pretreatment writes.
struct AppSession {
    std::unique_ptr<HidBus> bus;
    std::unique_ptr<TraceRecorder> recorder;
    std::unique_ptr<HidBus> traced;
    UpdaterImage updater = EmbeddedUpdater();

    HidBus& Bus() { return traced ? *traced : *bus; }
};

// Opens what `options` ask for. On failure returns nothing, sets `error` to the message
// (naming the option) and `status` to the exit status: 2 for a bad --sim, --trace or --updater,
// 1 when the HID devices cannot be listed.
std::optional<AppSession> OpenAppSession(const AppOptions& options, Clock& clock,
                                         std::string& error, int& status);

}  // namespace kestrun
