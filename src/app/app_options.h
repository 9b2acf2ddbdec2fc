// SPDX-License-Identifier: Apache-2.0
// The command line of the operator window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "text/strings.h"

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

}  // namespace kestrun
