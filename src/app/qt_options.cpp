// SPDX-License-Identifier: Apache-2.0
#include "app/qt_options.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrun {

namespace {

// The options of QGuiApplication, QApplication and the xcb platform that take a value as the
// next argument; of them, only -style and -stylesheet also take it after '='.
constexpr std::array<std::string_view, 14> kWithValue = {
    "platform",    "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "style",  "stylesheet",
    "display",     "geometry",           "title",         "icon",
};
constexpr std::array<std::string_view, 2> kWithValueAfterEquals = {"style", "stylesheet"};
// And those that take none (-qmljsdebugger only after '=').
constexpr std::array<std::string_view, 6> kFlags = {
    "reverse", "widgetcount", "nograb", "dograb", "testability", "qmljsdebugger",
};

bool Listed(const auto& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> WithoutQtOptions(int argc, char** argv) {
    std::vector<std::string> ours;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ours.insert(ours.end(), argv + i, argv + argc);
            break;
        }
        std::string_view name = arg;
        if (name.starts_with("--")) {
            name.remove_prefix(2);
        } else if (name.starts_with("-")) {
            name.remove_prefix(1);
        } else {
            ours.emplace_back(arg);
            continue;
        }
        const std::size_t equals = name.find('=');
        if (equals == std::string_view::npos && Listed(kWithValue, name)) {
            i += i + 1 < argc ? 1 : 0;  // and its value
        } else if (!Listed(kWithValueAfterEquals, name.substr(0, equals)) &&
                   !Listed(kFlags, name.substr(0, equals))) {
            ours.emplace_back(arg);
        }
    }
    return ours;
}

}  // namespace kestrun
