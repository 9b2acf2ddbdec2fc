// SPDX-License-Identifier: Apache-2.0
// The texts of the window's own controls (the dialog templates) in both languages, and the
// window's texts that the string table does not hold.
#pragma once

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
};

const WindowTexts& WindowTextsFor(Language language);
// The texts in CurrentLanguage().
const WindowTexts& Texts();

}  // namespace kestrun
