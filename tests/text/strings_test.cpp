// SPDX-License-Identifier: Apache-2.0
#include "text/strings.h"

#include "version.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "environment.h"

namespace kestrun {
namespace {

// Full-width punctuation spelled as bytes, so that an ASCII look-alike in the table shows up.
const std::string kColon = "\xEF\xBC\x9A";         // U+FF1A
// A code point in this range takes three UTF-8 bytes: U+FF0C splits into the bits 1111, 111100 and
// 001100, which give EF, BC and 8C. These strings are joined with + and not written inside a
// longer literal, because a \x escape takes in every hex digit behind it: \x9A directly before
// "1.3.6" would be read as \x9A1.
const std::string kComma = "\xEF\xBC\x8C";         // U+FF0C
const std::string kBang = "\xEF\xBC\x81";          // U+FF01
const std::string kStop = "\xE3\x80\x82";          // U+3002
const std::string kOpenBracket = "\xE3\x80\x90";   // U+3010
const std::string kCloseBracket = "\xE3\x80\x91";  // U+3011

// One row: the text of an id in one language, compared byte for byte, so trailing spaces, tabs and
// line breaks count.
struct TextCase {
    StringId id;
    Language language;
    std::string expected;
};

TEST(StringTable, TextsThatAreEasyToGetWrong) {
    // The odd spacing and punctuation here are what the rows pin, so they must not be tidied. The
    // Chinese HelpText, for instance, has an ASCII comma in its first item but full-width stops,
    // and the Chinese Note5 lacks the line break that the English one has.
    const TextCase cases[] = {
        {StringId::ElapsedTimeFormat, Language::English, "Time :  %M : %S"},
        {StringId::ElapsedTimeFormat, Language::Chinese, "用时 :  %M : %S"},
        {StringId::AppTitle, Language::English, "Kestrun V: 1.3.6"},
        {StringId::AppTitle, Language::Chinese, "Kestrun 版本" + kColon + "1.3.6"},
        {StringId::Done, Language::English, "[DONE]\r\n"},
        {StringId::Done, Language::Chinese, kOpenBracket + "完成" + kCloseBracket + "\r\n"},
        {StringId::CaptionPretreatment, Language::English, " - PRETRATMENT\t"},
        {StringId::CaptionErase, Language::English, " - ERASE    \t\t"},
        {StringId::CaptionProgram, Language::English, " - PROGRAM  \t\t"},
        {StringId::CaptionVerify, Language::Chinese, " - 校验\t\t"},
        {StringId::HelpText, Language::English,
         "Please check and try again:\r\n"
         "  1. If a new device is loading the driver, please wait for its completion.\r\n"
         "  2. Whether USB uses 3.0 interface.\r\n"
         "  3. Check whether Flash works normally.\r\n"
         "  4. Reconnect the device."},
        {StringId::HelpText, Language::Chinese,
         "请检查后再重试" + kColon + "\r\n  1. 如果有新设备在加载驱动,请等待其完成" + kStop +
             "\r\n  2. USB是否使用的是3.0接口" + kStop + "\r\n  3. 检查Flash是否正常工作" + kStop +
             "\r\n  4. 重新连接设备" + kStop},
        {StringId::UpgradeSuccessful, Language::English, "****** Upgrade Successful ******  \r\n"},
        {StringId::UpgradeSuccessful, Language::Chinese,
         "****** 升级成功" + kBang + "******  \r\n"},
        {StringId::PowerCycleAdvice, Language::Chinese,
         "* 关闭此工具后再给设备重新上电可加载新固件功能" + kStop + " *  "},
        {StringId::UpgradeFailBanner, Language::English, "  ** Upgrade Fail **  \r\n"},
        {StringId::UpgradeFailed, Language::English, "Upgrade failed. Please check and try again"},
        {StringId::UpgradeFailed, Language::Chinese,
         "升级失败" + kComma + "请检查后再重试" + kBang},
        {StringId::Notes, Language::Chinese, "说明" + kColon + "\r\n"},
        {StringId::Note1, Language::English,
         "  1. This tool will switch the connected device to upgrade mode. \r\n"
         "    (If you don't need  upgrade, please close this tool first)\r\n"},
        {StringId::Note1, Language::Chinese,
         "  1. 此工具会将连接的设备切换到升级模式" + kStop + "\r\n   (如果您无需升级" + kComma +
             "请先关闭此工具)\r\n"},
        {StringId::Note2, Language::English,
         "  2. After programming is completed, the device needs to be powered on again to load "
         "the new firmware..\r\n"},
        {StringId::Note3, Language::Chinese, "  3. \r\n"},
        {StringId::Note5, Language::English, "  5. \r\n"},
        {StringId::Note5, Language::Chinese, "  5. "},
        {StringId::AutoUpgradeWarning, Language::Chinese,
         "注意" + kColon + "同时接入多个设备时请勿使用此选项" + kComma + "否则可能会导致升级失败" +
             kStop},
    };
    for (const TextCase& c : cases) {
        // Both id and language go into the message, since many rows share an id and differ only in
        // language.
        EXPECT_EQ(Text(c.id, c.language), c.expected)
            << "id " << static_cast<int>(c.id)
            << (c.language == Language::Chinese ? " Chinese" : " English");
    }
}

// The caption carries the project's version, written once in the build; the rows above pin
// its bytes for the current release.
TEST(StringTable, CaptionCarriesTheBuildVersion) {
    EXPECT_EQ(Text(StringId::AppTitle, Language::English),
              std::string("Kestrun V: ") + KESTRUN_VERSION);
    EXPECT_EQ(Text(StringId::AppTitle, Language::Chinese),
              "Kestrun 版本" + kColon + KESTRUN_VERSION);
}

// Walks the numbers from About to kLastStringId, so an id added at the end is checked without a
// new row here. It does need the count at the end raised, and an entry in same_in_both if its two
// texts are equal.
TEST(StringTable, EveryIdHasATextInBothLanguages) {
    using enum StringId;
    // Ids 123 to 126, 128 and 204 to 209 are not in the table; every other one from 101 on is.
    const int gaps[] = {123, 124, 125, 126, 128, 204, 205, 206, 207, 208, 209};
    // Only these read the same in both languages; any other pair that matches is a text
    // copied into the wrong column.
    const StringId same_in_both[] = {ProgressPane, Note3, Note4, PortRunning, NoYield};
    int ids = 0;
    for (int number = static_cast<int>(About); number <= static_cast<int>(kLastStringId);
         ++number) {
        // A gap has no text and would fail the checks for emptiness below. It is left out of the
        // count too.
        if (std::find(std::begin(gaps), std::end(gaps), number) != std::end(gaps)) {
            continue;
        }
        const StringId id = static_cast<StringId>(number);
        const std::string_view english = Text(id, Language::English);
        const std::string_view chinese = Text(id, Language::Chinese);
        EXPECT_FALSE(english.empty()) << number;
        EXPECT_FALSE(chinese.empty()) << number;
        // The check works in both directions: a listed id whose texts come to differ also fails,
        // so translating one means taking it off the list. Note5 is rightly absent, as its two
        // texts differ in the line break.
        const bool expect_same = std::find(std::begin(same_in_both), std::end(same_in_both), id) !=
                                 std::end(same_in_both);
        EXPECT_EQ(english == chinese, expect_same) << number;
        // A text with a placeholder has the same ones in both languages.
        for (const char* mark : {"%1", "%2", "%3", "%4", "%s"}) {
            // Compares only whether a mark occurs, not where or how often, so a translation may
            // reorder its placeholders or repeat one.
            EXPECT_EQ(english.find(mark) == std::string_view::npos,
                      chinese.find(mark) == std::string_view::npos)
                << number << " " << mark;
        }
        ++ids;
    }
    // The 108 ids and the 11 gaps make up the 119 numbers walked. A new id that raises
    // kLastStringId by one gives 109 here, and this line fails until the number is changed.
    EXPECT_EQ(ids, 108);  // the 33 ids of the window's string table and our own 75
}

// The automatic upgrade's wait stands on a line of its own after a run's last line, which
// ends without a line break.
TEST(StringTable, TheWaitForTheNextChipBeginsItsOwnLine) {
    for (Language language : {Language::English, Language::Chinese}) {
        const std::string_view waiting = Text(StringId::AutoUpgradeWaiting, language);
        EXPECT_TRUE(waiting.starts_with("\r\n")) << waiting;
        EXPECT_TRUE(waiting.ends_with("\r\n")) << waiting;
        // The search starts behind the leading break, and the next break found must be the closing
        // one, so the text is a single line. In "\r\nab\r\n", six bytes long, it is found at 4,
        // which is 6 - 2. A text of just "\r\n" passes the two checks above but fails here, as
        // nothing is found from 2 on.
        EXPECT_EQ(waiting.find("\r\n", 2), waiting.size() - 2) << waiting;
        for (StringId last :
             {StringId::HelpText, StringId::PowerCycleAdvice, StringId::UpgradeFailed}) {
            // If one of these texts ended in a line break, the leading break of the waiting text
            // would leave a blank line between them.
            EXPECT_FALSE(Text(last, language).ends_with('\n')) << int(last);
        }
    }
}

TEST(StringTable, FillTextPutsTheValuesInPlace) {
    struct Case {
        std::string text;
        std::vector<std::string_view> values;
        std::string expected;
    };
    // The rows fix a single pass from left to right. In "%%1" the first percent sign has no number
    // behind it and stays, then %1 is replaced, which gives "%v". A value that itself looks like a
    // placeholder is left as it is.
    const Case cases[] = {
        {"port %1: cannot lock the port (%2).",
         {"1-2", "busy"},
         "port 1-2: cannot lock the port (busy)."},
        {"%2 then %1, %1 again", {"a", "b"}, "b then a, a again"},
        {"%1 of %3", {"x"}, "x of %3"},  // no value: stays
        {"100% sure, %s and %%1", {"v"}, "100% sure, %s and %v"},
        {"at the end %", {"v"}, "at the end %"},
        {"%1", {"%2"}, "%2"},  // values are not filled again
    };
    for (const Case& c : cases) {
        std::string out;
        // The length of a braced list is fixed where it is written, so each number of values needs
        // its own call. A row with no values, or with three, would match no case and leave out
        // empty; add a case along with such a row.
        switch (c.values.size()) {
            case 1:
                out = FillText(c.text, {c.values[0]});
                break;
            case 2:
                out = FillText(c.text, {c.values[0], c.values[1]});
                break;
        }
        EXPECT_EQ(out, c.expected) << c.text;
    }
    EXPECT_EQ(FilledText(StringId::PortInUse, Language::Chinese, {"1-2"}),
              "USB 端口 1-2 正被另一个程序使用" + kComma + "不处理该端口上的芯片" + kStop + "\r\n");
    EXPECT_EQ(DeviceToolTip("/dev/hidraw3", "1-2", Language::English),
              "Path: /dev/hidraw3\nUSB port: 1-2");
    // With no port known the line is kept and says so, instead of ending after the colon.
    EXPECT_EQ(DeviceToolTip("/dev/hidraw3", "", Language::Chinese),
              "路径" + kColon + "/dev/hidraw3\nUSB 端口" + kColon + "未知");
}

TEST(StringTable, IdsOutsideTheTableGiveEmptyTexts) {
    // The numbers lie below the first id, in the gaps and just past the end. The last is computed
    // from kLastStringId, so it stays outside the table when ids are added.
    for (int id :
         {0, 100, 123, 124, 125, 126, 128, 204, 209, static_cast<int>(kLastStringId) + 1}) {
        EXPECT_TRUE(Text(static_cast<StringId>(id), Language::English).empty()) << id;
        EXPECT_TRUE(Text(static_cast<StringId>(id), Language::Chinese).empty()) << id;
    }
}

// The current language is shared by the whole process. This test relies on finding it English, and
// puts it back at the end so that tests running later find the same. Text with one argument
// depends on it; the tests that pass a language do not.
TEST(StringTable, TextFollowsTheCurrentLanguage) {
    EXPECT_EQ(CurrentLanguage(), Language::English);
    SetLanguage(Language::Chinese);
    EXPECT_EQ(CurrentLanguage(), Language::Chinese);
    EXPECT_EQ(Text(StringId::Device), "设备");
    SetLanguage(Language::English);
    EXPECT_EQ(Text(StringId::Device), "Device");
}

// A variable missing from the map counts as unset, which is a different case from one set to an
// empty string.
struct EnvironmentCase {
    std::map<std::string, std::string> variables;
    Language expected;
};

TEST(LanguageChoice, FromEnvironment) {
    const Language en = Language::English;
    const Language zh = Language::Chinese;
    // The rows fix the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, where the first one that is not
    // empty decides. LC_ALL "C" therefore gives English although LANG asks for Chinese. LANGUAGE
    // is a list split at colons whose empty entries are skipped: ":zh_CN" gives Chinese, while
    // "::" holds no entry and leaves the choice to LANG.
    const EnvironmentCase cases[] = {
        {{}, en},
        {{{"LANG", "zh_CN.UTF-8"}}, zh},
        {{{"LANG", "zh"}}, zh},
        {{{"LANG", "en_US.UTF-8"}}, en},
        {{{"LANG", "C"}}, en},
        {{{"LANG", "POSIX"}}, en},
        {{{"LANG", "de_DE.UTF-8"}}, en},
        {{{"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}}, zh},
        {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, en},
        {{{"LC_ALL", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, zh},
        {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, en},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}}, zh},
        {{{"LANGUAGE", "zh_CN:en_US"}, {"LC_ALL", "en_US.UTF-8"}}, zh},
        {{{"LANGUAGE", "en_US:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, en},
        {{{"LANGUAGE", ":zh_CN"}, {"LANG", "en_US.UTF-8"}}, zh},
        {{{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, zh},
        {{{"LANGUAGE", "::"}, {"LANG", "zh_CN.UTF-8"}}, zh},
    };
    for (const EnvironmentCase& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.variables) {
            shown += name + "=\"" + value + "\" ";
        }
        // Stands in for the C library's getenv and likewise returns nullptr for an unset name. The
        // pointer it gives out belongs to a string in the row's map, which outlives the call.
        const auto getenv = [&c](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(LanguageFromEnvironment(getenv), c.expected) << shown;
    }
}

TEST(LanguageChoice, FromProcessEnvironment) {
    // This test program is single-threaded, so changing its environment is safe here.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
        // These three take precedence over LANG, so a value inherited from the shell that started
        // the tests would decide the result.
        kestrun::testing::SetEnvironment(name, nullptr);
    }
    kestrun::testing::SetEnvironment("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(LanguageFromEnvironment(), Language::Chinese);
    // The second change shows that the environment is read again at each call, not remembered from
    // the first.
    kestrun::testing::SetEnvironment("LANG", "C");
    EXPECT_EQ(LanguageFromEnvironment(), Language::English);
}

// Unlike the choice from the environment, which falls back to English, an unknown code gives no
// value here, so the caller can tell it from a real "en". The two letters must be the whole code
// or be followed by a separator: "zh-TW" is accepted, "zhx" and "eng" are not.
TEST(LanguageChoice, ParseLanguage) {
    const std::pair<std::string, std::optional<Language>> cases[] = {
        {"en", Language::English},
        {"zh", Language::Chinese},
        {"zh_CN", Language::Chinese},
        {"zh-TW", Language::Chinese},
        {"zh_CN.UTF-8", Language::Chinese},
        {"en_US", Language::English},
        {"EN", Language::English},
        {"", std::nullopt},
        {"z", std::nullopt},
        {"fr", std::nullopt},
        {"de_DE", std::nullopt},
        {"eng", std::nullopt},
        {"zhx", std::nullopt},
        {"chinese", std::nullopt},
        {"_CN", std::nullopt},
    };
    for (const auto& [code, expected] : cases) {
        // The quotes make the empty code visible in a failure message.
        EXPECT_EQ(ParseLanguage(code), expected) << '"' << code << '"';
    }
}

}  // namespace
}  // namespace kestrun
