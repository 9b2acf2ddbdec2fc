// SPDX-License-Identifier: Apache-2.0
// The string table in English and Simplified Chinese, and the user-interface language.
#include "text/strings.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "version.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace kestrun {
namespace {

// The table holds UTF-8 bytes; a compiler set to another execution character set would turn
// the Chinese texts into something else.
static_assert(std::string_view("：") == "\xEF\xBC\x9A", "texts must be compiled as UTF-8");

// Holds the user-interface texts in two languages, fills values into them and works out which
// language to use. A text is found by its id number alone: Text turns the number into an index
// into a constant table and picks one column. The language is either passed in or taken from one
// process-wide atomic setting, which SetLanguage changes and which starts as English. The
// functions that read the system's language or parse a language code only return a result; a
// caller has to pass it to SetLanguage for it to take effect.
struct Entry {
    // Both columns are views onto string literals, so an entry owns nothing and stays valid for
    // the whole run. An entry written as {} has two empty views.
    std::string_view english;
    std::string_view chinese;
};

// The number of the table's first row. Lookup is plain subtraction, so the rows must stay in
// number order without a gap: number 127 is read from index 26. Dropping one of the empty rows
// would shift every later text by one.
constexpr int kFirstId = 101;
// Sets the table's size together with kFirstId: a last id of 219 makes 119 rows. A row too many
// does not compile, but missing rows at the end would silently be filled with empty texts, so a
// new id needs its row added here as well.
constexpr int kLastId = static_cast<int>(kLastStringId);

// Indexed by id - kFirstId.
// clang-format off
constexpr std::array<Entry, kLastId - kFirstId + 1> kTable{{
    /* 101 */ {"&About",
                "&关于"},
    /* 102 */ {"Ready",
                "准备好的"},
    /* 103 */ {"Time :  %M : %S",
                "用时 :  %M : %S"},
    /* 104 */ {"100",
                "100"},
    /* 105 */ {"Please select firmware...",
                "选择固件"},
    /* 106 */ {"Connected",
                "设备已连接"},
    /* 107 */ {"Disconnected",
                "设备未连接"},
    /* 108 */ {"Device",
                "设备"},
    /* 109 */ {"Start the upgrade, Don't plug or unplug USB devices during the process:\r\n",
                "开始升级，过程中请勿插拔USB设备：\r\n"},
    /* 110 */ {"[DONE]\r\n",
                "【完成】\r\n"},
    /* 111 */ {"[FAIL]\r\n",
                "【错误】\r\n"},
    /* 112 */ {" - PRETRATMENT\t",
                " - 预处理\t"},
    /* 113 */ {" - ERASE    \t\t",
                " - 擦除\t\t"},
    /* 114 */ {" - PROGRAM  \t\t",
                " - 烧录\t\t"},
    /* 115 */ {" - VERIFY   \t\t",
                " - 校验\t\t"},
    /* 116 */ {"Please check and try again:\r\n"
                "  1. If a new device is loading the driver, please wait for its completion.\r\n"
                "  2. Whether USB uses 3.0 interface.\r\n"
                "  3. Check whether Flash works normally.\r\n"
                "  4. Reconnect the device.",
                "请检查后再重试：\r\n"
                "  1. 如果有新设备在加载驱动,请等待其完成。\r\n"
                "  2. USB是否使用的是3.0接口。\r\n"
                "  3. 检查Flash是否正常工作。\r\n"
                "  4. 重新连接设备。"},
    /* 117 */ {"****** Upgrade Successful ******  \r\n",
                "****** 升级成功！******  \r\n"},
    /* 118 */ {"* Turn off this tool and then power on the device again to load the new firmware function. *  ",
                "* 关闭此工具后再给设备重新上电可加载新固件功能。 *  "},
    /* 119 */ {"  ** Upgrade Fail **  \r\n",
                "  ** 升级失败！**  \r\n"},
    /* 120 */ {"Upgrade failed. Please check and try again",
                "升级失败，请检查后再重试！"},
    /* 121 */ {"Kestrun V: " KESTRUN_VERSION,
                "Kestrun 版本：" KESTRUN_VERSION},
    /* 122 */ {"Please select the firmware and try again",
                "请选择固件后再重试！"},
    /* 123 */ {},  // not in the table
    /* 124 */ {},  // not in the table
    /* 125 */ {},  // not in the table
    /* 126 */ {},  // not in the table
    /* 127 */ {"The device is not connected. Please check and try again",
                "设备未连接，请检查后再重试！"},
    /* 128 */ {},  // not in the table
    /* 129 */ {"Notes:\r\n",
                "说明：\r\n"},
    /* 130 */ {"  1. This tool will switch the connected device to upgrade mode. \r\n"
                "    (If you don't need  upgrade, please close this tool first)\r\n",
                "  1. 此工具会将连接的设备切换到升级模式。\r\n"
                "   (如果您无需升级，请先关闭此工具)\r\n"},
    /* 131 */ {"  2. After programming is completed, the device needs to be powered on again to load the new firmware..\r\n",
                "  2. 烧录完成后，设备需要再次上电以加载新固件。\r\n"},
    /* 132 */ {"  3. \r\n",
                "  3. \r\n"},
    /* 133 */ {"  4. \r\n",
                "  4. \r\n"},
    /* 134 */ {"  5. \r\n",
                "  5. "},
    /* 135 */ {"Warning: Don't use this option when connecting multiple devices at the same time, otherwise the upgrade may fail.",
                "注意：同时接入多个设备时请勿使用此选项，否则可能会导致升级失败。"},
    /* 136 */ {"This build carries no updater image for real chips, so nothing was written and the chip is unchanged. Build with the CMake option KESTRUN_UPDATER_IMAGE=<path of the updater image> to embed one.\r\n",
                "此版本未包含适用于真实芯片的升级程序映像，因此未写入任何内容，芯片保持不变。请使用 CMake 选项 KESTRUN_UPDATER_IMAGE=<升级程序映像的路径> 构建以嵌入该映像。\r\n"},
    /* 137 */ {"The firmware (%s bytes) does not fit into this chip's flash (%s bytes).\r\n",
                "固件（%s 字节）超出了此芯片闪存的容量（%s 字节）。\r\n"},
    /* 138 */ {"\r\nAutomatic upgrade: waiting for the next chip (remove the upgraded chip, then attach the next one).\r\n",
                "\r\n自动升级：等待下一个设备（请拔下已升级的设备，再接入下一个）。\r\n"},
    /* 139 */ {"Select Firmware",
                "选择固件"},
    /* 140 */ {"Chip List：",
                "设备列表："},
    /* 141 */ {"Start Upgrade",
                "开始升级"},
    /* 142 */ {" Automatic Upgrade",
                "  连接后自动升级"},
    /* 143 */ {"Notes：",
                "信息框："},
    /* 144 */ {"Clear",
                "清除信息"},
    /* 145 */ {"View Notes",
                "查看说明"},
    /* 146 */ {"About",
                "关于"},
    /* 147 */ {"USB 3.0 chip firmware tool (Apache-2.0)",
                "USB 3.0 芯片固件升级工具（Apache-2.0）"},
    /* 148 */ {"OK",
                "确定"},
    /* 149 */ {"An upgrade is in progress. Stopping it now could leave the chip without working firmware.\n"
                "\n"
                "The window will close by itself as soon as the upgrade has finished.",
                "正在升级。现在中止可能使芯片失去可用的固件。\n"
                "\n"
                "升级结束后窗口将自动关闭。"},
    /* 150 */ {"Look for chips again (green: chips are listed; red: none is)",
                "重新查找设备（绿色：已列出设备；红色：没有设备）"},
    /* 151 */ {"Refresh the chip list",
                "刷新设备列表"},
    /* 152 */ {"Path: ",
                "路径："},
    /* 153 */ {"USB port: ",
                "USB 端口："},
    /* 154 */ {"unknown",
                "未知"},
    /* 155 */ {"Save log…",
                "保存日志…"},
    /* 156 */ {"Save log",
                "保存日志"},
    /* 157 */ {"Text files (*.txt);;All files (*)",
                "文本文件 (*.txt);;所有文件 (*)"},
    /* 158 */ {"The log could not be saved to %1:\n%2",
                "无法将日志保存到 %1：\n%2"},
    /* 159 */ {"USB port %1 is in use by another program: its chip is left alone.\r\n",
                "USB 端口 %1 正被另一个程序使用，不处理该端口上的芯片。\r\n"},
    /* 160 */ {"USB port %1 cannot be locked against other programs (%2): its chip is left alone.\r\n",
                "无法为 USB 端口 %1 加锁以防其他程序使用（%2），不处理该端口上的芯片。\r\n"},
    /* 161 */ {"port %1: in use by another program; left alone.",
                "端口 %1：正被另一个程序使用，不处理该端口。"},
    /* 162 */ {"port %1: cannot lock the port (%2); left alone.",
                "端口 %1：无法为该端口加锁（%2），不处理该端口。"},
    /* 163 */ {"Device%1 is switching into upgrade mode and restarts...",
                "设备%1 正在切换到升级模式并重新启动……"},
    /* 164 */ {"The chip did not come back in upgrade mode within 20 s.",
                "芯片未在 20 秒内以升级模式重新连接。"},
    /* 165 */ {"Devices kept arriving and leaving for 20 s after the switch into upgrade mode.",
                "切换到升级模式后的 20 秒内，设备仍在不断接入和断开。"},
    /* 166 */ {"%1: permission denied. You need read and write access to this hidraw node; see \"Access to real chips (udev)\" in the README for a udev rule that grants it.",
                "%1：权限不足。需要对此 hidraw 节点的读写权限；授予该权限的 udev 规则见 README 中的“Access to real chips (udev)”一节。"},
    /* 167 */ {"Permission denied on %1 hidraw nodes (%2). You need read and write access to the nodes of your chips; see \"Access to real chips (udev)\" in the README for a udev rule that grants it.",
                "%1 个 hidraw 节点权限不足（%2）。需要对芯片所在节点的读写权限；授予该权限的 udev 规则见 README 中的“Access to real chips (udev)”一节。"},
    /* 168 */ {"port %1: ",
                "端口 %1："},
    /* 169 */ {"the upgrade could not be started.",
                "无法开始升级。"},
    /* 170 */ {"The chip on port %1 is switching into upgrade mode and restarts...",
                "端口 %1 上的芯片正在切换到升级模式并重新启动……"},
    /* 171 */ {"The trace file cannot be written; the program goes on without it.\r\n%1: %2\r\n",
                "无法写入跟踪文件，程序继续运行，不再记录跟踪。\r\n%1：%2\r\n"},
    /* 172 */ {"The chip cannot be opened: %1\r\n",
                "无法打开设备：%1\r\n"},
    /* 173 */ {"The USB port locks are this user's own, in %1: %2. Programs of other users do not see them.",
                "USB 端口锁仅属于当前用户，位于 %1：%2。其他用户的程序看不到这些锁。"},
    /* 174 */ {"%1 cannot hold the USB port locks: %2. No chip is touched.",
                "%1 不能用来存放 USB 端口锁：%2。不处理任何芯片。"},
    /* 175 */ {"This chip is not one the job is for (identification bytes %1, flash %2 bytes; the job takes %3 with at least %4 bytes of flash). Nothing was erased or written.\r\n",
                "此芯片不在作业适用的范围内（标识字节 %1，闪存 %2 字节；作业适用于 %3，闪存至少 %4 字节）。未擦除或写入任何内容。\r\n"},
    /* 176 */ {"The job %1 fixes the firmware: no other file can be chosen while it is loaded.",
                "作业 %1 已固定固件：加载该作业期间不能选择其他文件。"},
    /* 177 */ {"Job %1: %2",
                "作业 %1：%2"},
    /* 178 */ {"The firmware file is not the one the job pins; nothing will be written.\r\n%1\r\nSHA-256 %2 (%3 bytes)\r\nThe job's: SHA-256 %4 (%5 bytes)",
                "固件文件不是作业所固定的文件，将不会写入任何内容。\r\n%1\r\nSHA-256 %2（%3 字节）\r\n作业要求：SHA-256 %4（%5 字节）"},
    /* 179 */ {"Kestrun Production Line",
                "Kestrun 生产线"},
    /* 180 */ {"&Start",
                "开始(&S)"},
    /* 181 */ {"S&top",
                "停止(&T)"},
    /* 182 */ {"Job %1",
                "作业 %1"},
    /* 183 */ {"Firmware %1",
                "固件 %1"},
    /* 184 */ {"SHA-256 %1",
                "SHA-256：%1"},
    /* 185 */ {"Since start: %1",
                "本次：%1"},
    /* 186 */ {"Today: %1",
                "今日：%1"},
    /* 187 */ {"Not started",
                "未开始"},
    /* 188 */ {"Waiting for a chip",
                "等待芯片"},
    /* 189 */ {"Switching into upgrade mode",
                "正在切换到升级模式"},
    /* 190 */ {"%1 %2%",
                "%1 %2%"},
    /* 191 */ {"Passed",
                "通过"},
    /* 192 */ {"Failed: %1",
                "失败：%1"},
    /* 193 */ {"Failed",
                "失败"},
    /* 194 */ {"In use by another program",
                "被其他程序占用"},
    /* 195 */ {"Passed %1  Failed %2  Yield %3",
                "通过 %1  失败 %2  良率 %3"},
    /* 196 */ {"-",
                "-"},
    /* 197 */ {"Stopping: no new upgrade starts; the upgrades under way go on to their end.",
                "正在停止：不再开始新的升级；进行中的升级将继续直至完成。"},
    /* 198 */ {"The upgrades on ports %1 are still running: stopping them could leave their chips without working firmware. Close the window once they have ended?",
                "端口 %1 上的升级仍在进行：中途停止可能使芯片没有可用的固件。是否在升级完成后关闭窗口？"},
    /* 199 */ {"Port %1",
                "端口 %1"},
    /* 200 */ {"Log of port %1",
                "端口 %1 的日志"},
    /* 201 */ {"%1/h",
                "%1/小时"},
    /* 202 */ {"&Close when done",
                "完成后关闭(&C)"},
    /* 203 */ {"&Keep open",
                "保持打开(&K)"},
    /* 204 */ {},  // not in the table
    /* 205 */ {},  // not in the table
    /* 206 */ {},  // not in the table
    /* 207 */ {},  // not in the table
    /* 208 */ {},  // not in the table
    /* 209 */ {},  // not in the table
    /* 210 */ {"The recording cannot be written; the program goes on without it.\r\n%1: %2\r\n",
                "无法写入录制文件，程序继续运行，不再录制。\r\n%1：%2\r\n"},
    /* 211 */ {"The replay ends at line %1 of the recording: %2 was asked for\r\n  %3\r\nwhere the recording has\r\n  %4\r\n",
                "回放在录制文件的第 %1 行结束：%2 收到的请求是\r\n  %3\r\n而录制文件中是\r\n  %4\r\n"},
    /* 212 */ {"The replay ends: the recording has nothing more for %1 after its line %2, and the program asked for %3\r\n",
                "回放结束：录制文件在第 %2 行之后没有 %1 的更多内容，而程序请求了%3\r\n"},
    /* 213 */ {"The replay ends: the recording has nothing for %1, and the program asked for %2\r\n",
                "回放结束：录制文件中没有 %1 的内容，而程序请求了%2\r\n"},
    /* 214 */ {"The replay ends at line %1 of the recording: its answer was left out (only its length and SHA-256 are kept; a bug report made with --with-firmware keeps the bytes)\r\n",
                "回放在录制文件的第 %1 行结束：其应答已被略去（只保留了长度和 SHA-256；使用 --with-firmware 生成的问题报告会保留这些字节）\r\n"},
    /* 215 */ {"open for query",
                "以查询方式打开"},
    /* 216 */ {"open for reports",
                "以收发报告方式打开"},
    /* 217 */ {"attribute read",
                "读取属性"},
    /* 218 */ {"set %1",
                "发送报告 %1"},
    /* 219 */ {"get of report %1 (%2 bytes)",
                "获取报告 %1（%2 字节）"},
}};
// clang-format on

std::atomic<Language> current_language{Language::English};

// ASCII only: locale names and language codes are ASCII, and the C locale must not matter.
char Lower(char c) {
    // The sum is computed as int, hence the cast back. Characters outside A to Z, bytes of UTF-8
    // sequences included, come back unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Looks at the first two letters only, in either case, so "zh", "zh_CN.UTF-8" and "ZH-tw" all
// match. This is looser than ParseLanguage, which also checks where the language part ends: "zhx"
// counts as Chinese here but is refused there.
bool StartsWithChinese(std::string_view value) {
    return value.size() >= 2 && Lower(value[0]) == 'z' && Lower(value[1]) == 'h';
}

}  // namespace

// The result points into the constant table, so it may be kept without copying. It is empty both
// for a number outside the table and for a row that has no text, and a caller cannot tell the two
// apart.
std::string_view Text(StringId id, Language language) {
    const int number = static_cast<int>(id);
    // An enum can carry a number that none of its names has, so the range is checked before the
    // number is used as an index.
    if (number < kFirstId || number > kLastId) {
        return {};
    }
    const Entry& entry = kTable[static_cast<std::size_t>(number - kFirstId)];
    // Any value other than Chinese selects the English column.
    return language == Language::Chinese ? entry.chinese : entry.english;
}

// Reads the setting anew on each call. A view fetched before a change of language keeps showing
// the old one, so texts already on display have to be fetched again.
std::string_view Text(StringId id) {
    return Text(id, CurrentLanguage());
}

// Replaces %1 to %9 with the values at those positions. Numbers are used instead of plain order
// because a translation may need the values in another sequence: in text 212 the Chinese wording
// names %2 before %1. The text is walked once and inserted values are not searched again, so a
// path that happens to contain "%1" comes out unchanged.
std::string FillText(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out;
    // Only a first estimate; the string grows when the values are longer than their placeholders.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // After the last character a '\0' stands in for the next one. It is no digit, so a '%' at
        // the very end is kept.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // '1' to '9' become indexes 0 to 8, and 9 stands for "no placeholder". That works for
        // lists of up to nine values, which callers must not exceed. Only one digit is read, so
        // "%10" is the first value followed by a 0.
        const std::size_t number = next >= '1' && next <= '9' ? std::size_t(next - '1') : 9;
        // A placeholder without a matching value stays in the text as it is, and so do sequences
        // such as "%s" or "%M". For text 190, "%1 %2%", with the values "ERASE" and "45", the
        // first two are replaced and the last '%' is copied, giving "ERASE 45%".
        if (text[i] == '%' && number < values.size()) {
            out += values.begin()[number];
            // Skips the digit; the loop's own increment then passes the '%'.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Takes the language from the caller and does not look at the process-wide setting. An id without
// a text gives an empty string, whatever the values.
std::string FilledText(StringId id, Language language,
                       std::initializer_list<std::string_view> values) {
    return FillText(Text(id, language), values);
}

// Builds two lines, the path above the port, each behind its label. No separator is added between
// label and value, because the labels bring their own: the English ones end in a colon and a
// blank, the Chinese ones in a full-width colon.
std::string DeviceToolTip(std::string_view path, std::string_view port, Language language) {
    std::string tip(Text(StringId::DevicePath, language));
    tip += path;
    tip += '\n';
    tip += Text(StringId::DevicePort, language);
    // An empty port means that it is not known, and a translated word takes its place so that the
    // line does not end after the label.
    tip += port.empty() ? Text(StringId::PortUnknown, language) : port;
    return tip;
}

Language CurrentLanguage() {
    // Relaxed order is enough: the setting stands alone and the table it selects from is constant,
    // so no other data has to become visible along with it. The atomic only keeps a read on one
    // thread from racing with a change on another.
    return current_language.load(std::memory_order_relaxed);
}

void SetLanguage(Language language) {
    current_language.store(language, std::memory_order_relaxed);
}

// The lookup function is a parameter, so a caller can supply an environment of its own; it may
// return null for a name that is not set. The first variable with content decides, even when it
// names a language without a column here, in which case the answer is English.
Language LanguageFromEnvironment(const std::function<const char*(const char*)>& getenv) {
    // LANGUAGE is a colon-separated list of preferences; its first non-empty entry counts.
    if (const char* list = getenv("LANGUAGE")) {
        std::string_view rest(list);
        // A list that is empty or made of colons alone runs out without an answer, and the search
        // goes on with the locale variables.
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) {
                // Later preferences are not consulted: "de:zh_CN" gives English.
                return StartsWithChinese(entry) ? Language::Chinese : Language::English;
            }
            // Reached only for an empty entry, as in ":zh_CN", where the search goes on behind the
            // colon.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // The usual precedence of locale variables for messages, strongest first, so the order of the
    // names matters.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        // A variable set to an empty string counts as not set, so an empty LC_ALL does not hide
        // LANG.
        if (value != nullptr && *value != '\0') {
            // The first one with content ends the search: LC_ALL=C gives English even when LANG is
            // zh_CN.UTF-8.
            return StartsWithChinese(value) ? Language::Chinese : Language::English;
        }
    }
    return Language::English;
}

// The same search on the real environment of the process.
Language LanguageFromEnvironment() {
    return LanguageFromEnvironment([](const char* name) { return std::getenv(name); });
}

Language SystemLanguage() {
#ifdef _WIN32
    // Windows keeps the display language as a user setting, so the environment variables play no
    // part here. PRIMARYLANGID drops the regional part, which means that every regional variant of
    // Chinese gets the one Chinese column.
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE ? Language::Chinese
                                                                     : Language::English;
#else
    return LanguageFromEnvironment();
#endif
}

// Accepts a bare code or a full locale name in either case: "EN", "en-US" and "zh_CN.UTF-8" are
// all understood. Anything else returns nothing instead of falling back to English, so the caller
// can tell an unknown code from a request for English.
std::optional<Language> ParseLanguage(std::string_view code) {
    // The language part ends at a territory ("_CN", "-TW"), codeset (".UTF-8") or modifier ("@").
    const std::string_view language = code.substr(0, code.find_first_of("_-.@"));
    // Both letters are read below, so the length must be checked first. It also refuses an empty
    // code, "_CN", whose language part is empty, and longer words such as "english".
    if (language.size() != 2) {
        return std::nullopt;
    }
    const char first = Lower(language[0]);
    const char second = Lower(language[1]);
    if (first == 'e' && second == 'n') {
        return Language::English;
    }
    if (first == 'z' && second == 'h') {
        return Language::Chinese;
    }
    return std::nullopt;
}

}  // namespace kestrun
