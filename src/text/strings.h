// SPDX-License-Identifier: Apache-2.0
// The string table: every user-visible text of the program in English and Simplified Chinese,
// keyed by its numeric string id, and the choice of the user-interface language.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace kestrun {

enum class Language { English, Chinese };

// Ids 123 to 126 and 128 are not in the table.
enum class StringId : int {
    About = 101,
    Ready = 102,
    ElapsedTimeFormat = 103,
    ProgressPane = 104,
    SelectFirmwarePrompt = 105,
    Connected = 106,
    Disconnected = 107,
    Device = 108,
    UpgradeStart = 109,
    Done = 110,
    Fail = 111,
    CaptionPretreatment = 112,
    CaptionErase = 113,
    CaptionProgram = 114,
    CaptionVerify = 115,
    HelpText = 116,
    UpgradeSuccessful = 117,
    PowerCycleAdvice = 118,
    UpgradeFailBanner = 119,
    UpgradeFailed = 120,
    AppTitle = 121,
    SelectFirmwareFirst = 122,
    DeviceNotConnected = 127,
    Notes = 129,
    Note1 = 130,
    Note2 = 131,
    Note3 = 132,
    Note4 = 133,
    Note5 = 134,
    AutoUpgradeWarning = 135,
    // Our own: pretreatment refusing to write the stand-in updater into a real chip.
    NoUpdaterForRealChips = 136,
    // Our own: an image longer than the chip's flash (two %s: image and flash size in bytes).
    ImageTooLarge = 137,
    // Our own: the automatic upgrade waits for the next chip.
    AutoUpgradeWaiting = 138,
    // Our own: the trace file cannot be written (%1 the file, %2 the system's reason).
    TraceWriteFailed = 139,
    // Our own: the chip chosen for a run cannot be opened (%1 the system's reason).
    ChipOpenFailed = 140
};

// The text of `id` in `language`, UTF-8, with real CR LF line breaks and tabs. The view refers
// to static storage. An id that is not in the table gives an empty text.
std::string_view Text(StringId id, Language language);

// The text of `id` in CurrentLanguage().
std::string_view Text(StringId id);

// The process-wide user-interface language: English until SetLanguage is called. Set once at
// start-up; safe to read from any thread.
Language CurrentLanguage();
void SetLanguage(Language language);

// The user-interface language of the environment: the first of LANGUAGE (its first non-empty
// entry of the colon-separated list), LC_ALL, LC_MESSAGES and LANG that is set and non-empty
// decides; a value beginning with "zh" gives Chinese, anything else (including C and POSIX)
// English. Nothing set gives English.
Language LanguageFromEnvironment();

// The same, reading variables through `getenv` (returns nullptr for an unset variable).
Language LanguageFromEnvironment(const std::function<const char*(const char*)>& getenv);

// A language code as given on the command line: "en" or "zh", optionally followed by a
// territory, codeset or modifier ("zh_CN", "en_US.UTF-8", "zh-TW"); case does not matter.
// Anything else gives nullopt.
std::optional<Language> ParseLanguage(std::string_view code);

}  // namespace kestrun
