// SPDX-License-Identifier: Apache-2.0
#include "operator/window_texts.h"

namespace kestrun {
namespace {

// Holds the window's own texts as one constant table per language and builds the messages that
// need values filled in. WindowTextsFor picks a table, Texts picks the one for the current
// language, and the note functions below pass a pattern from there, or from the string table,
// through Fill. The language is looked up at each call, so a text already built keeps the language
// it was made in.
constexpr WindowTexts kEnglish{
    .SelectFirmware = "Select Firmware",
    .ChipList = "Chip List：",
    .StartUpgrade = "Start Upgrade",
    .AutoUpgrade = " Automatic Upgrade",
    .Notes = "Notes：",
    .Clear = "Clear",
    .ViewNotes = "View Notes",
    .AboutCaption = "About",
    .AboutLine = "Firmware upgrade tool for USB 3.0 chips (Apache License 2.0)",
    .Ok = "OK",
    .CloseWhileRunning =
        "An upgrade is in progress. Stopping it now could leave the chip without working "
        "firmware.\n\nThe window will close by itself as soon as the upgrade has finished.",
    .RefreshToolTip = "Look for chips again (green: chips are listed; red: none is)",
    .RefreshName = "Refresh the chip list",
    .DevicePath = "Path: ",
    .DevicePort = "USB port: ",
    .PortUnknown = "unknown",
    .SaveLog = "Save log…",
    .SaveLogCaption = "Save log",
    .TextFiles = "Text files (*.txt);;All files (*)",
    .SaveLogFailed = "The log could not be saved to %1:\n%2",
    .PortInUse = "USB port %1 is in use by another program: its chip is left alone.\r\n",
    .PortLockFailed = "USB port %1 cannot be locked against other programs (%2).\r\n",
};

// Designated initializers must keep the order in which WindowTexts declares its fields. A field
// left out here would still compile and show as an empty text, so a new field needs an entry in
// both tables.
constexpr WindowTexts kChinese{
    .SelectFirmware = "选择固件",
    .ChipList = "设备列表：",
    .StartUpgrade = "开始升级",
    .AutoUpgrade = "  连接后自动升级",
    .Notes = "信息框：",
    .Clear = "清除信息",
    .ViewNotes = "查看说明",
    .AboutCaption = "关于",
    .AboutLine = "USB 3.0 芯片固件升级工具（Apache License 2.0 许可）",
    .Ok = "确定",
    .CloseWhileRunning =
        "正在升级。现在中止可能使芯片失去可用的固件。\n\n升级结束后窗口将自动关闭。",
    .RefreshToolTip = "重新查找设备（绿色：已列出设备；红色：没有设备）",
    .RefreshName = "刷新设备列表",
    .DevicePath = "路径：",
    .DevicePort = "USB 端口：",
    .PortUnknown = "未知",
    .SaveLog = "保存日志…",
    .SaveLogCaption = "保存日志",
    .TextFiles = "文本文件 (*.txt);;所有文件 (*)",
    .SaveLogFailed = "无法将日志保存到 %1：\n%2",
    .PortInUse = "USB 端口 %1 正被另一个程序使用，不处理该端口上的芯片。\r\n",
    .PortLockFailed = "无法为 USB 端口 %1 加锁以防其他程序使用（%2）。\r\n",
};

// `text` with %1 and %2 replaced by `first` and `second`.
std::string Fill(std::string_view text, std::string_view first, std::string_view second) {
    // One pass over the pattern, so that inserted text is never searched for marks itself: with
    // "%1: %2", a path "a%2.txt" and the reason "disk full" the result is "a%2.txt: disk full".
    std::string message;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' at the end of the text, or before any other character than 1 or 2, is kept as it
        // stands.
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
            // The increment steps onto the digit, and the loop's own increment then passes it.
            message += text[++i] == '1' ? first : second;
        } else {
            message += text[i];
        }
    }
    return message;
}

}  // namespace

const WindowTexts& WindowTextsFor(Language language) {
    // Any language other than Chinese gets the English table.
    return language == Language::Chinese ? kChinese : kEnglish;
}

const WindowTexts& Texts() {
    return WindowTextsFor(CurrentLanguage());
}

std::string SaveLogFailure(std::string_view path, std::string_view reason) {
    return Fill(Texts().SaveLogFailed, path, reason);
}

std::string PortLockNote(std::string_view port, bool busy, std::string_view reason) {
    // The busy text has no %2, so `reason` shows only when the lock failed for another cause.
    return Fill(busy ? Texts().PortInUse : Texts().PortLockFailed, port, reason);
}

std::string TraceWriteNote(std::string_view file, std::string_view reason) {
    return Fill(Text(StringId::TraceWriteFailed), file, reason);
}

std::string ChipOpenNote(std::string_view reason) {
    // The empty second value means that a %2 in the text would simply vanish.
    return Fill(Text(StringId::ChipOpenFailed), reason, {});
}

std::string DeviceToolTip(std::string_view path, std::string_view port) {
    const WindowTexts& texts = Texts();
    std::string tip(texts.DevicePath);
    tip += path;
    tip += '\n';
    tip += texts.DevicePort;
    tip += port.empty() ? texts.PortUnknown : port;
    return tip;
}

}  // namespace kestrun
