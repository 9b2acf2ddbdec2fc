// SPDX-License-Identifier: Apache-2.0
// The string table: every text that the windows and the libraries below the front ends show
// people, in English and Simplified Chinese, keyed by its numeric string id (the window's
// controls, its About box, notices, tooltips and log lines; the notes of the automatic upgrade,
// the port locks and the HID bus), and the choice of the user-interface language.
//
// Not here: the firmware loader's messages, fixed English texts in both languages (LoadResult);
// the command lines' own words (usage, option errors, kestrun-cli's errors, notes and result
// lines), which are English for scripts and live with their programs.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun {

enum class Language { English, Chinese };

// Ids 123 to 126, 128 and 204 to 209 are not in the table.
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
    // Our own: the automatic upgrade waits for the next chip. It begins with a line break of
    // its own, so that it stands on a line of its own after a run's last line (116, 118, 120).
    AutoUpgradeWaiting = 138,

    // Our own from here on.
    // The main window's controls (their template texts) and the About box. The About box's
    // second line is short enough for one line of its control in either language.
    SelectFirmware = 139,
    ChipList = 140,
    StartUpgrade = 141,
    AutoUpgrade = 142,
    NotesLabel = 143,
    Clear = 144,
    ViewNotes = 145,
    AboutCaption = 146,
    AboutLine = 147,
    Ok = 148,
    // Shown when the window is closed while an upgrade runs.
    CloseWhileRunning = 149,
    // The refresh button's tooltip and its name for screen readers.
    RefreshToolTip = 150,
    RefreshName = 151,
    // A device list line's tooltip (DeviceToolTip): the chip's interface path and USB port.
    DevicePath = 152,
    DevicePort = 153,
    PortUnknown = 154,
    // Saving the log: the context menu's entry, the file dialog's title and filter, and the
    // message when the file cannot be written (%1 the file, %2 the system's reason).
    SaveLog = 155,
    SaveLogCaption = 156,
    TextFiles = 157,
    SaveLogFailed = 158,
    // The window's log lines for a USB port that another program holds (its chip is neither
    // listed nor touched), and for one whose lock cannot be taken, which is left alone as well
    // (%1 the port, %2 the reason).
    PortInUse = 159,
    PortLockFailed = 160,
    // The same for the command line and the stations of a line, one line each.
    PortInUseNote = 161,
    PortLockFailedNote = 162,
    // The automatic upgrade follows a chip's switch into upgrade mode (%1 its device number,
    // two digits), and gives up after 20 s: the chip did not come back, or the bus did not
    // settle.
    ModeSwitchRestarts = 163,
    ModeSwitchNotBack = 164,
    ModeSwitchRestless = 165,
    // HID interfaces that cannot be opened for lack of access rights: one (%1 its node), or
    // several (%1 how many, %2 their nodes).
    AccessDenied = 166,
    AccessDeniedNodes = 167,
    // A station's words: what it tells begins with its port (%1); a run it could not start.
    PortPrefix = 168,
    StartRefusedNote = 169,
    // The automatic upgrade sees a chip leave for its switch into upgrade mode (%1 its port).
    ModeSwitchRestartsOnPort = 170,
    // The trace file cannot be written (%1 the file, %2 the system's reason).
    TraceWriteFailed = 171,
    // The chip chosen for a run cannot be opened (%1 the system's reason).
    ChipOpenFailed = 172,
    // The port locks are taken in a folder of the user's own (%1), not in the machine's, for
    // the reason %2: programs of other users do not see them. Told once.
    LockPlaceUser = 173,
    // The folder of the port locks (%1) is not safe to lock in (%2): nothing is done.
    LockPlaceRefused = 174,
    // A chip that the loaded job is not for, refused before its first erase (%1 its
    // identification bytes, %2 its flash size in bytes, %3 the job's identification bytes, %4
    // the job's smallest flash size).
    ChipNotForJob = 175,
    // The window with a job: Select Firmware or a drop refused (%1 the job's name); the path
    // field (%1 the job's name, %2 its firmware file); the job's firmware file is not the one it
    // pins (%1 the file, %2 and %3 its SHA-256 and length, %4 and %5 the job's).
    JobLocksFirmware = 176,
    JobPathField = 177,
    JobFirmwareChanged = 178,
    // The production view (kestrun --line): its title, Start and Stop, the header (%1 the
    // job's name or the firmware's file name, %1 the first digits of its SHA-256, %1 the
    // counters), the words of a port's state (%1 the phase and %2 its percent; %1 the phase
    // that failed), a port's counters (%1 passed, %2 failed, %3 the yield), the offer to close
    // once the runs under way have ended (%1 their ports), a tile's name (%1 its port), the
    // title of its log (%1 its port) and the units per hour (%1).
    LineTitle = 179,
    LineStart = 180,
    LineStop = 181,
    LineHeaderJob = 182,
    LineHeaderFirmware = 183,
    LineHeaderHash = 184,
    LineHeaderTotal = 185,
    LineHeaderToday = 186,
    PortIdle = 187,
    PortWaiting = 188,
    PortSwitching = 189,
    PortRunning = 190,
    PortPassed = 191,
    PortFailedIn = 192,
    PortFailed = 193,
    PortInUseState = 194,
    PortCounts = 195,
    NoYield = 196,
    LineStopping = 197,
    LineCloseOffer = 198,
    PortTileName = 199,
    PortLogTitle = 200,
    UnitsPerHour = 201,
    // The Windows production view's answers to the offer to close: close the window once the
    // runs under way have ended, or keep it open.
    LineCloseWhenDone = 202,
    LineKeepOpen = 203,
    // Ids 204 to 209 are not in the table (yet).
    // The recording cannot be written (%1 the file, %2 the system's reason).
    RecordingWriteFailed = 210,
    // A replay (--sim=replay=FILE) that ended early: a request (%3) of an interface (%2) that
    // differs from the recording's (%4) at its line %1; a request (%3, or %2 without the line)
    // after the last one the recording has for the interface (%1), at its line %2; an answer
    // that the recording left out (at its line %1). The requests: an open for query or for
    // reports, an attribute read, a report sent (%1 its bytes) and one fetched (%1 its id, %2
    // its length).
    ReplayDiffers = 211,
    ReplayNothingMoreAfter = 212,
    ReplayNothingMore = 213,
    ReplayAnswerLeftOut = 214,
    ReplayOpenQuery = 215,
    ReplayOpenReports = 216,
    ReplayAttributeRead = 217,
    ReplaySet = 218,
    ReplayGet = 219,
};

// The highest id of the table.
inline constexpr StringId kLastStringId = StringId::ReplayGet;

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

// The language a program takes when none is asked for: on Windows the display language of
// Windows (Chinese for any Chinese), as people there set it; elsewhere the environment's
// (LanguageFromEnvironment).
Language SystemLanguage();

// A language code as given on the command line: "en" or "zh", optionally followed by a
// territory, codeset or modifier ("zh_CN", "en_US.UTF-8", "zh-TW"); case does not matter.
// Anything else gives nullopt.
std::optional<Language> ParseLanguage(std::string_view code);

// `text` with %1, %2, ... %9 replaced by the values in that order; a number without a value,
// and any other percent sign, stay as they are.
std::string FillText(std::string_view text, std::initializer_list<std::string_view> values);

// The text of `id` in `language`, filled with `values`.
std::string FilledText(StringId id, Language language,
                       std::initializer_list<std::string_view> values);

// The tooltip of a device list line, in `language`: the chip's interface path and its USB
// port (empty when the bus does not know it) on two lines.
std::string DeviceToolTip(std::string_view path, std::string_view port,
                          Language language = CurrentLanguage());

}  // namespace kestrun
