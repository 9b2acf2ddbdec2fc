// SPDX-License-Identifier: Apache-2.0
// Why the chosen chip could not be opened, in the window's log.
#include <gtest/gtest.h>

#include "operator_fixture.h"
#include "text/strings.h"

namespace kestrun::testing {
namespace {

using NoteTest = OperatorFixture;

// The chip leaves between the survey and the start: the log says why it could not be opened,
// in the window's language, before the run fails as it does without a chip.
TEST_F(NoteTest, AChipThatCannotBeOpenedForTheRunIsToldWithTheBusesReason) {
    for (const Language language : {Language::English, Language::Chinese}) {
        SCOPED_TRACE(static_cast<int>(language));
        SetLanguage(language);
        const int chip = bus.AddChip(ChipIn(SimMode::Updater));
        Open(WriteFirmware("fw.bin", 0x100));
        Serve();
        ASSERT_EQ(window.Lines.size(), 1u);
        const std::string path = window.Lines[0].path;
        bus.Unplug(chip);  // its removal not yet handled
        ASSERT_EQ(op->OnStart(), StartResult::Started);
        WaitForRun();
        const std::string told =
            FilledText(StringId::ChipOpenFailed, language, {path + ": no such device"});
        std::size_t count = 0;
        for (const auto& part : window.Log) {
            if (part.text == told) {
                ++count;
                EXPECT_EQ(part.colour, kFailureRed);
            }
        }
        EXPECT_EQ(count, 1u) << window.LogText();
        const std::string log = window.LogText();
        EXPECT_LT(log.find(told), log.find(Text(StringId::UpgradeFailBanner))) << log;
        op.reset();
    }
}

}  // namespace
}  // namespace kestrun::testing
