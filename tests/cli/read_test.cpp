// SPDX-License-Identifier: Apache-2.0
// `read` and `verify` on simulated chips: the file holds what the chip's flash holds, written
// whole or not at all; verify tells the first differing offset; neither ever sends an erase or
// a flash write.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "image/sha256.h"
#include "text/utf8_path.h"

namespace kestrun::testing {
namespace {

// The macro has to be a string literal, since it is joined to the file name at compile time. This
// file is what the backup test flashes over the installed image.
const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";

// The trace holds no erase (0xFB, 0xFF), no block write (0xF8) and no data report sent.
void ExpectNothingWritten(const std::string& trace) {
    // Fetched data reports show up as "get 03" and are allowed; "set 03" is the direction that
    // would carry data to the chip. The check is for absence, so an empty trace passes too, and
    // callers therefore also check the exit status of the run that made it.
    for (const char* write :
         {"set 00fb", "set 01fb", "set 01ff", "set 00f8", "set 01f8", "set 03"}) {
        EXPECT_EQ(Count(trace, write), 0u) << write;
    }
}

// 0x1234 code bytes under an image header: more than one data report, not a whole number
// of 0xF7 blocks.
std::string ImageFile() {
    // 0x1234 + 52 is 4660 + 52 = 4712 bytes. The code length is stored high byte first in bytes 2
    // and 3 below, so a change to it must be made in both places.
    std::string image(0x1234 + 52, '\0');
    image[0] = '\x3C';
    image[1] = '\xC3';
    image[2] = '\x12';
    image[3] = '\x34';
    for (std::size_t i = 4; i < image.size(); ++i) {
        // The cast keeps the low 8 bits, so byte 4 is 57 (0x39). As 13 is odd, the pattern runs
        // through all 256 values before it repeats, and data read from an offset wrong by less
        // than 256 bytes cannot match.
        image[i] = static_cast<char>(i * 13 + 5);
    }
    return image;
}

using CliReadTest = CliTest;

// The simulated chip is loaded from installed.bin through `content=`, so the bytes that `read`
// saves can be compared with the very string that made the file.
TEST_F(CliReadTest, ReadsTheInstalledImageInEveryModeAndWritesNothingToTheChip) {
    const std::string image = ImageFile();
    WriteFile(Path("installed.bin"), image);
    const std::string content = "content=" + std::string(Path("installed.bin"));
    struct Case {
        std::string sim;
        std::vector<std::string> options;
        std::size_t length;  // of the file read
        // The expected "way" of the JSON event: "windows" for the chip in updater mode, "blocks"
        // for the others.
        const char* way;
    };
    const Case cases[] = {
        {"restarts=fast," + content, {}, image.size(), "blocks"},
        {"mode=upgrade," + content, {}, image.size(), "blocks"},
        {"mode=updater," + content, {}, image.size(), "windows"},
        {"mode=upgrade,flash=40K," + content, {"--whole-flash"}, 40 * 1024, "blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const auto out = Path("read.bin");
        const auto trace = Path("trace.txt");
        std::vector<std::string> args = {"--json", "--sim=" + c.sim, "--trace", trace, "read", "-o",
                                         out};
        // The case's own options go in after the output name, so "--whole-flash" cannot be taken
        // as the value of "-o".
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string read = ReadFile(out);
        ASSERT_EQ(read.size(), c.length);
        // Without --whole-flash the two lengths are equal and this compares the whole file. With
        // it the file is 40 * 1024 = 40960 bytes, of which the first 4712 are compared.
        EXPECT_EQ(read.substr(0, image.size()), image);
        const auto lines = Lines(r.out);
        // Has to stop the test here, because back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        const auto event = nlohmann::json::parse(lines.back());
        EXPECT_EQ(event["event"], "read");
        EXPECT_EQ(event["length"], c.length);
        EXPECT_EQ(event["way"], c.way);
        EXPECT_EQ(event["file"], std::string(out));
        ExpectNothingWritten(ReadTrace(trace));
    }
}

// The content starts with 0x11 0x11 instead of 0x3C 0xC3, so no code length can be taken from it
// and the size of the flash decides: 20K is 20 * 1024 = 20480 bytes. What follows the first 100
// bytes is not checked.
TEST_F(CliReadTest, AChipWithoutAnImageHeaderIsReadWhole) {
    WriteFile(Path("plain.bin"), std::string(100, '\x11'));
    const Result r = Run({"--sim=mode=updater,flash=20K,content=" + std::string(Path("plain.bin")),
                          "read", "-o", Path("flash.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("20480 bytes of flash read into"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(Path("flash.bin")).substr(0, 100), std::string(100, '\x11'));
}

TEST_F(CliReadTest, WithoutAFileNameTheFileIsNamedByPortTimeAndHash) {
    const Result r = Run({"--sim=mode=upgrade", "read"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Written where the program runs; the name is in the line it prints.
    const auto into = r.out.find(" read into ");
    ASSERT_NE(into, std::string::npos) << r.out;
    // " read into " is 11 characters long, so the name starts at into + 11 and runs up to the next
    // comma. Without a comma the count wraps to a huge number and substr takes the rest of the
    // output, which the checks below then reject.
    const std::string name = r.out.substr(into + 11, r.out.find(',', into) - into - 11);
    EXPECT_TRUE(name.starts_with("sim-1-")) << name;
    EXPECT_TRUE(name.ends_with(".bin")) << name;
    // Time and hash differ from run to run, so the sample name gives just the length: 6 for the
    // port and its dash, 16 for the time, 1 for a dash, 12 for the hash and 4 for the ending, 39
    // in all.
    EXPECT_EQ(name.size(), std::string("sim-1-20270102T040000Z-0123456789ab.bin").size()) << name;
    std::filesystem::remove(name);
}

// Two outcomes per mode: a new output name must not appear, and an existing file must keep its
// content. old.bin is written once, before the loop, so it has to outlive both failed runs.
TEST_F(CliReadTest, AChipThatLeavesDuringTheReadLeavesNoFile) {
    WriteFile(Path("old.bin"), "old");
    // The chip stops answering after the header: 0xF7 answers in upgrade mode, data reports in
    // updater mode.
    for (const char* sim : {"mode=upgrade,getfail=f7@20", "mode=updater,getfail=data@2"}) {
        SCOPED_TRACE(sim);
        const Result r = Run({"--sim=" + std::string(sim), "read", "-o", Path("new.bin")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("The chip could not be read"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(Path("new.bin")));
        const Result over = Run({"--sim=" + std::string(sim), "read", "-o", Path("old.bin")});
        EXPECT_EQ(over.status, 1);
        EXPECT_EQ(ReadFile(Path("old.bin")), "old");
    }
}

// fw.bin is both the chip's content and the file it is compared with, so a difference can come
// only from `flip`, which makes one byte read back changed. Its value is hexadecimal: flip=30 is
// reported as offset 0x000030, which is 48.
TEST_F(CliReadTest, VerifyTellsEqualOrTheFirstDifferingOffset) {
    const std::string image = ImageFile();
    WriteFile(Path("fw.bin"), image);
    const std::string content = "content=" + std::string(Path("fw.bin"));
    struct Case {
        std::string sim;
        int status;
        // A part of the expected line. For a difference it ends before the byte values, which are
        // not pinned here.
        std::string line;
    };
    const Case cases[] = {
        {"mode=upgrade," + content, 0, "Device01 (port sim-1): equal to "},
        {"mode=updater," + content, 0, "Device01 (port sim-1): equal to "},
        {"mode=updater,flip=1000," + content, 1,
         "Device01 (port sim-1): differs at offset 0x001000 (chip 0x"},
        {"mode=upgrade,flip=30," + content, 1,
         "Device01 (port sim-1): differs at offset 0x000030 (chip 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const auto trace = Path("trace.txt");
        const Result r = Run({"--sim=" + c.sim, "--trace", trace, "verify", Path("fw.bin")});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        ExpectNothingWritten(ReadTrace(trace));
    }
    // --all: every chip, each with its own verdict.
    // --all: one backup per chip.
    const Result all = Run({"--json", "--sim=mode=upgrade,chips=3,2:flip=40," + content, "verify",
                            "--all", Path("fw.bin")});
    // One differing chip is enough for status 1, though the other two are equal.
    EXPECT_EQ(all.status, 1);
    std::vector<nlohmann::json> verdicts;
    for (const std::string& line : Lines(all.out)) {
        const auto event = nlohmann::json::parse(line);
        // Other events may stand between the verdicts, so they are skipped before counting. The
        // verdicts are expected in port order: `2:flip=40` concerns the second chip, hence index
        // 1.
        if (event["event"] == "verified") {
            verdicts.push_back(event);
        }
    }
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[0]["equal"], true);
    EXPECT_EQ(verdicts[1]["equal"], false);
    EXPECT_EQ(verdicts[1]["offset"], 0x40);
    EXPECT_EQ(verdicts[2]["equal"], true);
}

TEST_F(CliReadTest, TheOutputMayBeNoInputAndTheChipIsChosenByPort) {
    const Result clash =
        Run({"--sim=mode=upgrade", "--trace", Path("t.txt"), "read", "-o", Path("t.txt")});
    // The trace and the output name the same path, which is refused with status 2, as a usage
    // error.
    EXPECT_EQ(clash.status, 2) << clash.err;
    const Result by_port = Run({"--sim=mode=upgrade,chips=2,2:flash=64K", "read", "--port", "sim-2",
                                "--whole-flash", "-o", Path("two.bin")});
    ASSERT_EQ(by_port.status, 0) << by_port.err;
    // The prefix `2:` gives 64K to the second chip, so the size of the file shows which chip was
    // read.
    EXPECT_EQ(ReadFile(Path("two.bin")).size(), 64u * 1024);
    const Result none = Run({"--sim=mode=upgrade", "read", "--port", "sim-9"});
    EXPECT_EQ(none.status, 3);
}

// Chip 1 has no mode set and runs its firmware, so its image is not read. Chips 2 and 3 are in
// upgrade and updater mode, and chip 3 has a flipped byte at 0x60, inside its 256 bytes of code.
// Plain `list -v` prints the same line for both; with --hash the flip shows in the code sum.
TEST_F(CliReadTest, ListVerboseTellsTheInstalledImageOfChipsOutsideTheirFirmware) {
    const auto trace = Path("trace.txt");
    const std::string sim = "--sim=chips=3,2:mode=upgrade,3:mode=updater,3:flip=60";
    const Result text = Run({sim, "--trace", trace, "list", "-v"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(Count(text.out, "  updater=no  installed image: not read (running its firmware)\n"),
              1u);
    // Header and trailer only: the code sum is not checked, whatever the code holds.
    EXPECT_EQ(Count(text.out,
                    "  installed image: code length 256, HeaderSum 0x249D (right), "
                    "CodeSum 0x3F80 (not checked without --hash)\n"),
              2u)
        << text.out;
    const std::string t = ReadTrace(trace);
    EXPECT_EQ(Count(t, "set 00fc"), 0u);
    ExpectNothingWritten(t);

    const Result json = Run({"--json", sim, "list", "--hash"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<nlohmann::json> installed;
    for (const std::string& line : Lines(json.out)) {
        // A line without "installed" adds a null, so the size check below also demands exactly one
        // line per chip.
        installed.push_back(nlohmann::json::parse(line)["installed"]);
    }
    ASSERT_EQ(installed.size(), 3u);
    EXPECT_EQ(installed[0]["read"], false);
    EXPECT_EQ(installed[1]["code_sum"]["ok"], true);
    EXPECT_EQ(installed[2]["code_sum"]["ok"], false);  // a byte of its code reads back flipped
    EXPECT_EQ(installed[1]["header_sum"]["ok"], true);
    // The SHA-256 of what `read` saves.
    ASSERT_EQ(Run({"--sim=mode=upgrade", "read", "-o", Path("image.bin")}).status, 0);
    const std::string image = ReadFile(Path("image.bin"));
    const auto digest =
        Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    // Chip 2 is the one compared, since it has the same mode as the chip just read and no flipped
    // byte.
    EXPECT_EQ(installed[1]["sha256"], digest);
}

TEST_F(CliReadTest, FlashBackupSavesTheInstalledImageFirstAndAFailedOneErasesNothing) {
    const std::string image = ImageFile();
    WriteFile(Path("installed.bin"), image);
    const std::string content = "content=" + std::string(Path("installed.bin"));
    std::filesystem::create_directory(Path("backups"));
    const auto report = Path("report.jsonl");
    const Result r = Run({"--sim=mode=upgrade," + content, "flash", kBlink, "--backup",
                          Path("backups"), "--report", report});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::filesystem::path> saved;
    for (const auto& entry : std::filesystem::directory_iterator(Path("backups"))) {
        saved.push_back(entry.path());
    }
    ASSERT_EQ(saved.size(), 1u);
    // Equal to the old image, not to blink.hex, so the backup was read before the flash was
    // overwritten.
    EXPECT_EQ(ReadFile(saved[0]), image);
    const std::string name = PathToUtf8(saved[0].filename());
    const std::string digest =
        Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    EXPECT_EQ(name.substr(0, 6), "sim-1-");
    // The first 12 digits of the SHA-256 end the name, so a backup can be matched to its content
    // by name alone.
    EXPECT_TRUE(name.ends_with("-" + digest.substr(0, 12) + ".bin")) << name;
    // at(0) throws on an empty report, which fails the test instead of reading past the end.
    const auto record = nlohmann::json::parse(Lines(ReadFile(report)).at(0));
    EXPECT_EQ(record["backup"], PathToUtf8(saved[0]));
    EXPECT_EQ(record["backup_sha256"], digest);
    // The backup is an image that an upgrade takes back, verified as it is written.
    EXPECT_EQ(Run({"--sim=mode=updater", "flash", PathToUtf8(saved[0])}).status, 0);

    // A backup that cannot be read (the chip stops answering) stops the run before anything
    // is erased.
    const auto trace = Path("trace.txt");
    const Result unread = Run({"--json", "--sim=mode=upgrade,getfail=f7@20", "--trace", trace,
                               "flash", kBlink, "--backup", Path("backups")});
    EXPECT_EQ(unread.status, 1);
    EXPECT_NE(unread.out.find("\"error\":\"backup_failed\""), std::string::npos) << unread.out;
    ExpectNothingWritten(ReadTrace(trace));
    // --all: one backup per chip.
    const Result all =
        Run({"--sim=chips=2,mode=updater", "flash", "--all", kBlink, "--backup", Path("backups")});
    EXPECT_EQ(all.status, 0) << all.err;
    // 1 from the first run, 0 from the failed one and 2 from --all make 3. The count therefore
    // also shows that the failed backup left no file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("backups")),
                            std::filesystem::directory_iterator{}),
              3);
    // The backup folder is not made on demand: a missing one ends the run with status 4, which is
    // why the test creates "backups" itself.
    EXPECT_EQ(Run({"--sim", "flash", kBlink, "--backup", Path("missing")}).status, 4);
}

}  // namespace
}  // namespace kestrun::testing
