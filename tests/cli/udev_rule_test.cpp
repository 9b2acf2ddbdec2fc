// SPDX-License-Identifier: Apache-2.0
// kestrun-cli udev-rule: the rule names exactly the USB ids of the chips attached (or given),
// once each, and nothing wider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_runner.h"

namespace kestrun::testing {
namespace {

// The rule's active lines, its commented-out group lines with the '#' removed, and how many
// lines are neither those, nor comments, nor empty.
struct RuleLines {
    std::vector<std::string> active;
    std::vector<std::string> group;
    std::size_t other = 0;
};

RuleLines Parse(const std::string& rule) {
    RuleLines lines;
    for (const std::string& line : Lines(rule)) {
        if (line.rfind("SUBSYSTEM==", 0) == 0) {
            lines.active.push_back(line);
        } else if (line.rfind("#SUBSYSTEM==", 0) == 0) {
            lines.group.push_back(line.substr(1));
        } else if (!line.empty() && line[0] != '#') {
            ++lines.other;
        }
    }
    return lines;
}

std::string Uaccess(const std::string& match) {
    return "SUBSYSTEM==\"hidraw\", " + match + ", TAG+=\"uaccess\"";
}
std::string Group(const std::string& match) {
    return "SUBSYSTEM==\"hidraw\", " + match + ", MODE=\"0660\", GROUP=\"plugdev\"";
}

using CliUdevRuleTest = CliTest;

TEST_F(CliUdevRuleTest, NamesEachIdOnceInLowerCase) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> matches;
    };
    const std::string chip = "ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"7a50\"";
    const std::vector<Case> cases = {
        // Two chips of the same kind and two other HID interfaces: one line for the chips.
        {{"--sim=chips=2,others=2", "udev-rule"}, {chip}},
        // A vendor alone covers all of its products.
        {{"udev-rule", "1209"}, {"ATTRS{idVendor}==\"1209\""}},
        {{"udev-rule", "ABCD:00eF", "1209:7a50", "abcd:00ef"},
         {chip, "ATTRS{idVendor}==\"abcd\", ATTRS{idProduct}==\"00ef\""}},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.args);
        ASSERT_EQ(r.status, 0) << c.args.back() << r.err;
        const RuleLines lines = Parse(r.out);
        std::vector<std::string> active, group;
        for (const std::string& m : c.matches) {
            active.push_back(Uaccess(m));
            group.push_back(Group(m));
        }
        EXPECT_EQ(lines.active, active) << r.out;
        EXPECT_EQ(lines.group, group) << r.out;
        EXPECT_EQ(lines.other, 0u) << r.out;
    }
}

TEST_F(CliUdevRuleTest, RefusesWhatIsNotAUsbId) {
    for (const std::string id :
         {"12345", "12g9", "1209:", ":7a50", "1209:7a50:1", "120:7a50", ""}) {
        const Result r = Run({"udev-rule", id});
        EXPECT_EQ(r.status, 2) << id;
        EXPECT_EQ(r.out, "") << id;
        EXPECT_NE(r.err.find("VID or VID:PID"), std::string::npos) << id << r.err;
    }
}

TEST_F(CliUdevRuleTest, NoChipAttachedIsStatusThreeWithoutARule) {
    const Result r = Run({"--sim=chips=0,others=1", "udev-rule"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no supported chip found"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestrun::testing
