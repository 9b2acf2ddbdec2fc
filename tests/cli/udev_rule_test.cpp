// SPDX-License-Identifier: Apache-2.0
// kestrun-cli udev-rule: the rule names exactly the USB ids of the chips attached (or given),
// once each, and nothing wider.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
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

// The lines of the header that name the place of the rule.
std::vector<std::string> PlaceLines(const std::string& rule) {
    std::vector<std::string> lines;
    for (const std::string& line : Lines(rule)) {
        if (line.find("Install") != std::string::npos ||
            line.find("/etc/udev/rules.d replaces") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// -o writes the rule that stdout gets, its header naming where it is installed; a rule in
// udev's own directory (a package's) says that one of the same name in /etc replaces it.
TEST_F(CliUdevRuleTest, WritesTheRuleIntoAFileThatNamesItsPlace) {
    const Result printed = Run({"udev-rule", "1209:7a50"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    const std::vector<std::string> install = {
        "# Install it as /etc/udev/rules.d/70-kestrun.rules (kestrun-cli udev-rule -o FILE"};
    EXPECT_EQ(PlaceLines(printed.out), install) << printed.out;

    const ScratchFile file = Path("70-kestrun.rules");
    WriteFile(file, "an old rule\n");
    const Result written = Run({"--sim", "udev-rule", "-o", file});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    const std::string rule = ReadFile(file);
    EXPECT_EQ(Parse(rule).active, Parse(printed.out).active) << rule;
    const std::vector<std::string> place = {
        "# Installed as " + file.string() + "; after installing or changing it, run",
        "# A file of the same name in /etc/udev/rules.d replaces this one: kestrun-cli"};
    EXPECT_EQ(PlaceLines(rule), place) << rule;

    const Result packaged = Run({"udev-rule", "1209:7a50", "-o", file, "--installed-as",
                                 "/usr/lib/udev/rules.d/70-kestrun.rules"});
    ASSERT_EQ(packaged.status, 0) << packaged.err;
    EXPECT_NE(ReadFile(file).find("# Installed as /usr/lib/udev/rules.d/70-kestrun.rules;"),
              std::string::npos);
    const Result local = Run(
        {"udev-rule", "1209", "-o", file, "--installed-as", "/etc/udev/rules.d/70-kestrun.rules"});
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(PlaceLines(ReadFile(file)).size(), 1u) << ReadFile(file);
}

// A rule is written complete or not at all: without a chip (status 3) or into a folder that
// cannot take it (status 4) the old rule stays byte for byte, and nothing is left beside it.
TEST_F(CliUdevRuleTest, AFailureLeavesTheOldRuleAsItWas) {
    const ScratchFile folder = Path("rules.d");
    std::filesystem::create_directory(folder);
    const ScratchFile file = Path("rules.d/70-kestrun.rules");
    const std::string old = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"abcd\", TAG+=\"uaccess\"\n";
    WriteFile(file, old);
    const Result none = Run({"--sim=chips=0,others=1", "udev-rule", "-o", file});
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("no supported chip found"), std::string::npos) << none.err;
    EXPECT_EQ(ReadFile(file), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);

    const Result unwritable = Run({"udev-rule", "1209", "-o", Path("missing/70-kestrun.rules")});
    EXPECT_EQ(unwritable.status, 4);
    EXPECT_NE(unwritable.err.find("left as it was"), std::string::npos) << unwritable.err;
}

TEST_F(CliUdevRuleTest, NoChipAttachedIsStatusThreeWithoutARule) {
    const Result r = Run({"--sim=chips=0,others=1", "udev-rule"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no supported chip found"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestrun::testing
