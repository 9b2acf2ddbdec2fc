// SPDX-License-Identifier: Apache-2.0
#include "operator/window_texts.h"

namespace kestrun {
namespace {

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
};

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
};

}  // namespace

const WindowTexts& WindowTextsFor(Language language) {
    return language == Language::Chinese ? kChinese : kEnglish;
}

const WindowTexts& Texts() {
    return WindowTextsFor(CurrentLanguage());
}

}  // namespace kestrun
