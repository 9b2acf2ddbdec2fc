// SPDX-License-Identifier: Apache-2.0
// kestrun-cli run as a program on simulated chips: exit statuses, the log it prints, the JSON
// events, the exchange trace, and the files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "device/port_lock.h"
#include "environment.h"
#include "image/firmware_loader.h"
#include "image/image_store.h"
#include "image/updater_image.h"
#include "own_machine.h"
#include "text/strings.h"
#include "text/utf8_path.h"
#include "version.h"

namespace kestrun::testing {
namespace {

// KESTRUN_EXAMPLES_DIR is a string literal supplied by the build, joined to the file name by
// literal concatenation. The tests below depend on facts of this one example: its image is 70
// bytes long, its code length is 18 and its stored CodeSum is 0x0971. Changing the example means
// updating those numbers too.
const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";

// The English text of `id` as the program prints it (Unix line ends).
std::string T(StringId id) {
    // Drops a carriage return only when a line feed follows it, so "a\r\nb" becomes "a\nb" while a
    // lone carriage return stays. The bound i + 1 < size keeps the look-ahead inside the string
    // when the last character is a carriage return.
    std::string text(Text(id, Language::English));
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The text with its line ends untouched. The log events of the JSON output carry it in this form,
// so they are compared with Raw, while the plain log is compared with T.
std::string Raw(StringId id) {
    return std::string(Text(id, Language::English));
}

// Builds one Intel HEX record: byte count, 16-bit address with the high byte first, type, data and
// checksum. The count is a single byte and the upper address bits are cut off, so data must be at
// most 255 bytes and the address below 0x10000.
std::string HexRecord(std::uint32_t address, const std::vector<std::uint8_t>& data,
                      std::uint8_t type = 0) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                       static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    std::string record = ":";
    for (std::uint8_t b : bytes) {
        // The braces append two characters, the high and the low half of the byte: 0x3C gives
        // "3C".
        record += {kDigits[b >> 4], kDigits[b & 15]};
        sum = static_cast<std::uint8_t>(sum + b);
    }
    // The checksum makes the sum of the whole record zero modulo 256. An end record has the bytes
    // 00 00 00 01, so sum is 1 and check is 0xFF, giving ":00000001FF". With a sum of 0 the
    // subtraction gives 0x100, which the cast brings back to 0.
    const std::uint8_t check = static_cast<std::uint8_t>(0x100 - sum);
    return record + kDigits[check >> 4] + kDigits[check & 15] + "\n";
}

// The literal is split after \x9A because a hex escape takes in every hex digit that follows:
// written in one piece, the digits of "512" would become part of the escape. The three escaped
// bytes are a full-width colon in UTF-8.
const std::string kDeviceLine =
    "Device01 - Flash\xEF\xBC\x9A"
    "512 KB\n";
// The advice is followed by one extra line end, which belongs to the expected output of a run that
// succeeds. Tests that compare the whole output rely on it being exactly here.
const std::string kSuccessEnd =
    T(StringId::UpgradeSuccessful) + T(StringId::PowerCycleAdvice) + "\n";

// What a finished phase adds to the log: its caption and then the done text, in the order the
// program prints them. A failed phase has the same caption followed by the fail text.
std::string Done(StringId caption) {
    return T(caption) + T(StringId::Done);
}

using CliFlashTest = CliTest;

TEST_F(CliFlashTest, UpgradesAChipInFirmwareModeThroughModeSwitchAndPretreatment) {
    const auto trace = Path("trace.txt");
    const Result r = Run({"--sim=restarts=fast", "--trace", trace, "flash", kBlink});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kDeviceLine + T(StringId::UpgradeStart) + Done(StringId::CaptionPretreatment) +
                         Done(StringId::CaptionErase) + Done(StringId::CaptionProgram) +
                         Done(StringId::CaptionVerify) + kSuccessEnd);
    EXPECT_NE(r.err.find("Device01 is switching into upgrade mode"), std::string::npos) << r.err;

    // The 70-byte image of the example: every exchange is in the trace.
    const std::string t = ReadTrace(trace);
    // The survey tells the chip to switch, then sees it answer in upgrade mode.
    EXPECT_EQ(Count(t, "set 00fc"), 2u);
    // Pretreatment erases the 7 sectors of the updater image (report id 0).
    EXPECT_EQ(Count(t, "set 00fb"), 7u);
    // Erase: sector 0 and the sector at 0xF000.
    EXPECT_EQ(Count(t, "set 01fb"), 2u);
    EXPECT_EQ(Count(t, "set 01fb00000000000000 ok\n"), 1u);
    EXPECT_EQ(Count(t, "set 01fb00f00000000000 ok\n"), 1u);
    // Program and verify: one tail window of 70 bytes each, one data report each way.
    EXPECT_EQ(Count(t, "set 01e700000000004600 ok\n"), 2u);
    EXPECT_EQ(Count(t, "set 01e7"), 2u);
    EXPECT_EQ(Count(t, "set 03"), 1u);
    EXPECT_EQ(Count(t, "set 033cc30012ffffffffc0000000"), 1u);
    EXPECT_EQ(Count(t, "get 03"), 1u);
}

TEST_F(CliFlashTest, UpgradesChipsThatGoOnAnsweringAfterARestartCommand) {
    struct Case {
        const char* sim;
        const char* in_trace;  // the exchange that shows the chip answering after the command
    };
    const Case cases[] = {
        // The survey's check after 0xFC is answered, but not with 0x13: the survey stops and
        // the run waits for the chip to come back in upgrade mode. (It answers so only until
        // it leaves: not at once.)
        {"--sim=restarts=fast,restarting=other,leave=150",
         "set 00fc01000000000000 ok\nset 00b5ff010001000000 ok\n"
         "get 00b5ff010001000000 ok\n"},
        // Pretreatment's restarts: the first enumerations of ReattachChip still find the chip.
        {"--sim=restarts=fast,mode=upgrade,restarting=answering,leave=300",
         "set 00b6ffff0101000000 ok\nopen sim:hid0 ok\nopen sim:hid0 ok\n"
         "set 00b5ff000001000000 ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const auto trace = Path("trace.txt");
        const Result r = Run({c.sim, "--trace", trace, "flash", kBlink});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(kSuccessEnd), std::string::npos) << r.out;
        EXPECT_NE(ReadTrace(trace).find(c.in_trace), std::string::npos);
    }
}

TEST_F(CliFlashTest, WaitsUntilEveryChipHasSwitchedIntoUpgradeMode) {
    // Both chips restart on the survey's switch, one after the other: the run may start only
    // once the second one is back, or the first run's restart would be mistaken for it. Real
    // restarts: with fast ones the second chip is back before a run could start too early.
    // The two runs go on side by side.
    const std::string both = kDeviceLine +
                             "Device02 - Flash\xEF\xBC\x9A"
                             "512 KB\n";
    std::vector<std::unique_ptr<Child>> children;
    for (const char* device : {"1", "2"}) {
        const auto dir = Path(std::string("run") + device);
        std::filesystem::create_directory(dir);
        children.push_back(std::make_unique<Child>(
            dir, std::vector<std::string>{"--sim=chips=2", "flash", kBlink, "--device", device}));
        ASSERT_TRUE(children.back()->Started());
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const Result r = children[i]->Wait();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, both + T(StringId::UpgradeStart) + Done(StringId::CaptionPretreatment) +
                             Done(StringId::CaptionErase) + Done(StringId::CaptionProgram) +
                             Done(StringId::CaptionVerify) + kSuccessEnd);
    }
}

// Each case names the phases that finish, the one that fails and the lines after it. Comparing the
// whole output shows that no later phase starts once one has failed.
TEST_F(CliFlashTest, AFailedPhaseEndsTheRunWithItsFailLinesAndStatusOne) {
    struct Case {
        const char* sim;
        std::vector<StringId> done;
        StringId failed;
        // What follows the fail text. A failed pretreatment ends with the help text, the other
        // phases end with the failure banner.
        std::string tail;
    };
    const std::string banner = T(StringId::UpgradeFailBanner) + T(StringId::UpgradeFailed) + "\n";
    // The same fault hits different phases depending on where the chip starts. With fail=fb, a
    // chip in upgrade mode fails in pretreatment, whose sector erases are fb requests; a chip
    // already in the updater skips pretreatment and fails in the erase phase. With data reports, a
    // failing set stops programming and a failing get stops verification.
    const std::vector<Case> cases = {
        {"--sim=mode=upgrade,fail=fb",
         {},
         StringId::CaptionPretreatment,
         T(StringId::HelpText) + "\n"},
        {"--sim=mode=updater,fail=fb", {}, StringId::CaptionErase, banner},
        {"--sim=mode=updater,fail=data",
         {StringId::CaptionErase},
         StringId::CaptionProgram,
         banner},
        {"--sim=mode=updater,getfail=data",
         {StringId::CaptionErase, StringId::CaptionProgram},
         StringId::CaptionVerify,
         banner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const Result r = Run({c.sim, "flash", kBlink});
        EXPECT_EQ(r.status, 1) << r.err;
        std::string expected = kDeviceLine + T(StringId::UpgradeStart);
        for (StringId id : c.done) {
            expected += Done(id);
        }
        // Built in the order of the log: device line, start, finished phases, then the failed
        // caption with its fail text and the tail. For fail=data this gives erase done, program
        // failed, banner.
        expected += T(c.failed) + T(StringId::Fail) + c.tail;
        EXPECT_EQ(r.out, expected);
    }
}

// An image longer than the chip's flash: refused before the first erase, status 1, and the
// result names the chip and the reason.
TEST_F(CliFlashTest, AnImageLargerThanTheFlashIsRefusedWithImageTooLarge) {
    const auto firmware = Path("big.bin");
    // Twice the simulated flash: 8192 bytes against 4K, which is 4096. The .bin extension makes
    // the loader take the bytes as they are, so the refusal is about the size and not the file's
    // format.
    WriteFile(firmware, std::string(8192, '\x5A'));
    const auto trace = Path("trace.txt");
    const Result r =
        Run({"--sim=mode=updater,flash=4K", "--json", "--trace", trace, "flash", firmware});
    EXPECT_EQ(r.status, 1) << r.err;
    // The result is the last event of a run, so the last line of the output is enough to find it.
    const auto result = nlohmann::json::parse(Lines(r.out).back());
    EXPECT_EQ(result.at("event"), "result");
    EXPECT_EQ(result.at("ok"), false);
    EXPECT_EQ(result.at("error"), "image_too_large");
    EXPECT_TRUE(result.at("path").get<std::string>().starts_with("sim:hid"));
    EXPECT_EQ(result.at("port"), "sim-1");
    // The reason is searched for in the raw output and not in one chosen event. Both sizes are
    // printed with a thousands separator.
    EXPECT_NE(r.out.find("(8,192 bytes) does not fit into this chip's flash (4,096 bytes)"),
              std::string::npos)
        << r.out;
    // Each trace line is tested against the start of each request that would change the flash.
    // Other exchanges, such as the survey's reads, are allowed, because the chip has to be asked
    // for its size before the image can be refused.
    for (const std::string& line : Lines(ReadTrace(trace))) {
        for (const char* erase_or_write : {"set 01fb", "set 01ff", "set 01e7", "set 03"}) {
            EXPECT_FALSE(line.starts_with(erase_or_write)) << line;
        }
    }
}

TEST_F(CliFlashTest, WritesAnUpdaterImageGivenAtRunTime) {
    // The built-in image with one code byte changed: pretreatment must send the file's bytes.
    const auto embedded = EmbeddedUpdaterImage();
    std::string updater(embedded.begin(), embedded.end());
    updater[100] = static_cast<char>(updater[100] ^ 0x5A);
    WriteFile(Path("updater.bin"), updater);
    const auto trace = Path("trace.txt");
    const Result r = Run({"--sim=restarts=fast", "--updater", Path("updater.bin"), "--trace", trace,
                          "flash", kBlink});
    ASSERT_EQ(r.status, 0) << r.err;
    // Bytes 96-101 travel in the 17th data report of the first 0xF8 block.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string report = "set 00f800";
    for (int i = 96; i < 102; ++i) {
        const auto b = static_cast<std::uint8_t>(updater[static_cast<std::size_t>(i)]);
        report += {kDigits[b >> 4], kDigits[b & 15]};
    }
    EXPECT_EQ(Count(ReadTrace(trace), report + " ok\n"), 1u);

    // A file that cannot be an updater image stops before any chip is touched.
    WriteFile(Path("empty.bin"), "");
    WriteFile(Path("large.bin"), std::string(0x10000, '\x02'));
    for (const ScratchFile& bad : {Path("empty.bin"), Path("large.bin"), Path("missing.bin")}) {
        const auto untouched = Path("untouched.txt");
        const Result refused =
            Run({"--sim", "--updater", bad, "--trace", untouched, "flash", kBlink});
        EXPECT_EQ(refused.status, 4) << bad.string();
        EXPECT_NE(refused.err.find("updater image"), std::string::npos) << refused.err;
        EXPECT_EQ(ReadFile(untouched).find("set "), std::string::npos);
    }
}

TEST_F(CliFlashTest, NoSupportedChipIsStatusThree) {
    const std::vector<std::vector<std::string>> cases = {
        {"--sim=chips=0,others=2", "flash", kBlink},
        {"--sim=chips=0", "flash", kBlink, "--wait", "0.3"},
        {"--sim=mode=upgrade", "flash", kBlink, "--device", "2"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        const Result r = Run(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out.find(T(StringId::UpgradeStart)), std::string::npos);
        EXPECT_FALSE(r.err.empty());
    }
    // With other devices attached, just the beginning of the message is fixed and more may follow.
    // With nothing attached, the one line is the whole of standard error.
    EXPECT_TRUE(Run(cases[0]).err.starts_with("no supported chip found\n"));
    EXPECT_EQ(Run({"--sim=chips=0", "list"}).err, "no supported chip found\n");
}

TEST_F(CliFlashTest, WaitsForAChipOnlyWhenAsked) {
    // The queued chip is plugged in 100 ms after start, and 300 ms without fast restarts: long
    // after a flash without --wait has found no chip.
    const Result waited =
        Run({"--sim=chips=0,queue=1,restarts=fast", "flash", kBlink, "--wait", "10"});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_NE(waited.out.find(kSuccessEnd), std::string::npos) << waited.out;
    EXPECT_EQ(Run({"--sim=chips=0,queue=1", "flash", kBlink}).status, 3);
}

// The firmware is loaded before the simulation is touched. Both flash and watch must keep this
// order, so a bad file costs no chip a mode switch or an erase.
TEST_F(CliFlashTest, FirmwareFileErrorsAreStatusFourBeforeAnyChipIsTouched) {
    // The content is a valid HEX end record; the extension alone makes this the wrong type.
    WriteFile(Path("fw.txt"), ":00000001FF\n");
    // The checksum is right: 03 + 02 + 03 is 08, and 0x100 - 0x08 is F8. The refusal therefore
    // comes from the range check and not from a damaged record.
    WriteFile(Path("range.hex"), ":03000000020003F8\n:00000001FF\n");
    // The same record with 00 in place of the checksum F8. The error must name the line that holds
    // it.
    WriteFile(Path("checksum.hex"), ":0300000002000300\n:00000001FF\n");
    WriteFile(Path("empty.bin"), "");
    struct Case {
        std::string file;
        std::string message;  // the loader's text, then the path and the reason
    };
    std::vector<Case> cases = {
        {Path("missing.hex"), "Open firmware failed!\n" + Path("missing.hex").string() +
                                  ": No such file or directory\n"},
        {Path("fw.txt"), "Wrong firmware type!\n" + Path("fw.txt").string() + ": "},
        {Path("range.hex"), "Range Error!\n" + Path("range.hex").string() + ": "},
        {Path("checksum.hex"), "line 1"},
        {Path("empty.bin"), T(StringId::SelectFirmwareFirst)},
    };
#ifndef _WIN32
    // Opening a FIFO would wait for a writer forever.
    ASSERT_EQ(mkfifo(Path("fifo.hex").string().c_str(), 0600), 0);
    cases.push_back({Path("fifo.hex"), "Open firmware failed!\n" + Path("fifo.hex").string() +
                                           ": not a regular file\n"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto trace = Path("trace.txt");
        for (const char* command : {"flash", "watch"}) {
            const Result r = Run({"--sim", "--trace", trace, command, c.file});
            EXPECT_EQ(r.status, 4) << command;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
            // Stronger than an empty trace: the file must not even have been created. The name is
            // reused by each case and command, which works because no run of this test is expected
            // to create it.
            EXPECT_FALSE(std::filesystem::exists(trace)) << "a chip was touched";
        }
    }
}

// Each output line must be a JSON object of its own. The test gathers the log texts and
// percentages in order and then reads the final event separately, once for a successful run and
// once for a run whose erase fails.
TEST_F(CliFlashTest, JsonEventsParseAndEndWithTheResult) {
    struct Case {
        const char* sim;
        bool ok;
        std::vector<std::string> log;
    };
    // In JSON a caption and its done or fail text are separate log events, where the plain log
    // joins them. They are listed apart here for that reason.
    const std::vector<Case> cases = {
        {"--sim=mode=updater",
         true,
         {Raw(StringId::UpgradeStart), Raw(StringId::CaptionErase), Raw(StringId::Done),
          Raw(StringId::CaptionProgram), Raw(StringId::Done), Raw(StringId::CaptionVerify),
          Raw(StringId::Done), Raw(StringId::UpgradeSuccessful), Raw(StringId::PowerCycleAdvice)}},
        {"--sim=mode=updater,fail=fb",
         false,
         {Raw(StringId::UpgradeStart), Raw(StringId::CaptionErase), Raw(StringId::Fail),
          Raw(StringId::UpgradeFailBanner), Raw(StringId::UpgradeFailed)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const Result r = Run({c.sim, "--json", "flash", kBlink});
        EXPECT_EQ(r.status, c.ok ? 0 : 1) << r.err;
        const auto lines = Lines(r.out);
        ASSERT_FALSE(lines.empty());
        std::vector<std::string> log;
        std::vector<int> percents;
        for (const std::string& line : lines) {
            const auto event = nlohmann::json::parse(line);  // throws on a bad line
            const std::string kind = event.at("event");
            if (kind == "log") {
                log.push_back(event.at("text"));
                const std::string colour = event.at("colour");
                // The colour depends on the text: green for the success line, red for the fail
                // text and the failure banner, black for the rest. The closing failure line after
                // the banner is thus black, not red.
                EXPECT_EQ(colour, log.back() == Raw(StringId::UpgradeSuccessful) ? "#008000"
                                  : log.back() == Raw(StringId::Fail) ||
                                          log.back() == Raw(StringId::UpgradeFailBanner)
                                      ? "#e13219"
                                      : "#000000")
                    << log.back();
            } else if (kind == "progress") {
                percents.push_back(event.at("percent"));
            }
        }
        EXPECT_EQ(log, c.log);
        ASSERT_FALSE(percents.empty());
        // Progress ends at 100 after success. In the failing case the first erase is refused, and
        // the last percentage reported is 0.
        EXPECT_EQ(percents.back(), c.ok ? 100 : 0);
        const auto result = nlohmann::json::parse(lines.back());
        EXPECT_EQ(result.at("event"), "result");
        EXPECT_EQ(result.at("ok"), c.ok);
        EXPECT_EQ(result.at("device"), 1);
        EXPECT_GE(result.at("seconds").get<double>(), 0.0);
    }
}

TEST_F(CliFlashTest, TheLogFollowsTheLanguageAndTheNotesStayEnglish) {
    const Result r = Run({"--lang", "zh", "--sim=restarts=fast", "flash", kBlink}, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\xE5\xBC\x80\xE5\xA7\x8B\xE5\x8D\x87\xE7\xBA\xA7"),  // 开始升级
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.err.starts_with("Device01 is switching into upgrade mode")) << r.err;

    const Result none =
        Run({"--lang", "zh", "--sim=mode=upgrade", "flash", kBlink, "--device", "2"}, false);
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "There is no Device02: 1 chip(s) found.\n");
}

using CliInterruptTest = CliTest;

TEST_F(CliInterruptTest, CtrlCDuringTheFirstSurveyStopsBeforeAnyUpgrade) {
    struct Case {
        std::vector<std::string> command;
        // 130 is 128 plus the number of SIGINT, the usual status of a program ended by Ctrl-C.
        int status;
    };
    // watch stops as at any Ctrl-C while no upgrade runs.
    for (const Case& c :
         {Case{{"flash", kBlink}, 130}, Case{{"watch", "--count", "1", kBlink}, 0}}) {
        SCOPED_TRACE(c.command[0]);
        // Each command gets a trace file of its own. The loop below waits for "open " in it, and a
        // file left by the first case would satisfy that wait before the second program had
        // reached its chip.
        const auto trace = Path(c.command[0] + ".txt");
        // 30 ms per exchange: the survey lasts about 1 s after the chip's first open. Ctrl-C
        // reaches a Windows program through its console and a thread started for the handler,
        // which under Wine on a busy machine can take longer than the 0.2 s the survey lasts at
        // the default latency.
        std::vector<std::string> args = {"--sim=mode=upgrade,latency=30000", "--trace", trace};
        args.insert(args.end(), c.command.begin(), c.command.end());
        Child child(dir_, args);
        // The chip is being identified and surveyed: the survey is far from done.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waiting for the first open puts the signal inside the survey, where a fixed pause could
        // end too early or too late. The deadline keeps the test from hanging if the program never
        // opens a chip.
        while (ReadFile(trace).find("open ") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        child.Signal(SIGINT);
        const Result r = child.Wait();
        EXPECT_EQ(r.status, c.status);
        // The device line is printed once the survey is complete, so empty output shows that the
        // signal arrived before its end.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(r.err.find("Stopping now"), std::string::npos) << r.err;
        // Sector erases under report id 0 are the first thing pretreatment sends, so a count of
        // zero means the flash was left alone.
        EXPECT_EQ(Count(ReadTrace(trace), "set 00fb"), 0u) << "pretreatment started";
    }
}

using CliWatchTest = CliTest;

TEST_F(CliWatchTest, UpgradesChipsAttachedOneAfterAnother) {
    const auto trace = Path("trace.txt");
    const Result r = Run({"--sim=queue=1,unplug=200,restarts=fast", "--trace", trace, "watch",
                          "--count", "2", kBlink});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(lines[0].starts_with("#1  sim-1  sim:hid")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("#2  sim-2  sim:hid")) << lines[1];
    EXPECT_NE(lines[0].find("  OK  "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("  OK  "), std::string::npos) << lines[1];

    // The run's own restarts are no new chip: nothing tells an upgraded chip to switch.
    std::set<std::string> switched;
    std::string open;
    for (const std::string& line : Lines(ReadTrace(trace))) {
        if (line.starts_with("open ")) {
            open = line.substr(5, line.rfind(' ') - 5);
        } else if (line.starts_with("set 00fc")) {
            switched.insert(open);
        }
    }
    for (const std::string& line : lines) {
        const std::string path = line.substr(4, line.find("  port") - 4);
        EXPECT_FALSE(switched.contains(path)) << path;
    }
}

// A production line of three chips, each taken away after its upgrade: every chip is
// upgraded exactly once, each on its own port.
TEST_F(CliWatchTest, UpgradesEveryChipOfALineExactlyOnce) {
    const Result r = Run({"--sim=chips=0,queue=3,unplug=200,restarts=fast", "--json", "watch",
                          "--count", "3", kBlink});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> ports;
    int results = 0;
    for (const std::string& line : Lines(r.out)) {
        const auto event = nlohmann::json::parse(line);
        if (event.at("event") == "result") {
            ++results;
            EXPECT_EQ(event.at("ok"), true) << line;
            EXPECT_TRUE(ports.insert(event.at("port").get<std::string>()).second) << line;
        }
    }
    EXPECT_EQ(results, 3);
}

// A failed upgrade still counts towards --count, so watch ends after one, and its status becomes
// 1. The JSON result carries the upgrade's number, and the plain line names the phase in brackets.
TEST_F(CliWatchTest, NamesThePhaseThatFailed) {
    const Result r =
        Run({"--sim=mode=updater,fail=data", "--json", "watch", "--count", "1", kBlink});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto result = nlohmann::json::parse(Lines(r.out).back());
    EXPECT_EQ(result.at("event"), "result");
    EXPECT_EQ(result.at("ok"), false);
    EXPECT_EQ(result.at("upgrade"), 1);

    const Result text = Run({"--sim=mode=updater,fail=data", "watch", "--count", "1", kBlink});
    EXPECT_NE(text.out.find("FAIL (PROGRAM)"), std::string::npos) << text.out;
}

using CliListTest = CliTest;

// Listing must leave a chip in the mode it was found in. The cases cover chips in firmware mode
// next to other devices, a chip in the updater and one in upgrade mode; of these, the updater flag
// is true for the second alone.
TEST_F(CliListTest, ListsChipsWithoutSwitchingThem) {
    struct Case {
        const char* sim;
        int chips;
        bool updater;
    };
    for (const Case c :
         {Case{"--sim=chips=2,others=2", 2, false}, Case{"--sim=mode=updater", 1, true},
          Case{"--sim=mode=upgrade,flash=2M", 1, false}}) {
        SCOPED_TRACE(c.sim);
        const auto trace = Path("trace.txt");
        const Result r = Run({c.sim, "--trace", trace, "--json", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = Lines(r.out);
        // The other devices of the first case must not be counted: four interfaces are present,
        // two lines are expected.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.chips));
        for (int i = 0; i < c.chips; ++i) {
            const auto chip = nlohmann::json::parse(lines[i]);
            EXPECT_EQ(chip.at("event"), "chip");
            EXPECT_EQ(chip.at("device"), i + 1);
            EXPECT_EQ(chip.at("updater"), c.updater);
            EXPECT_EQ(chip.at("usb"), "1209:7a50");
            EXPECT_FALSE(chip.at("path").get<std::string>().empty());
            EXPECT_FALSE(chip.at("port").get<std::string>().empty());
        }
        const std::string t = ReadTrace(trace);
        // The trace has to hold something, or the zero counts that follow would be met by a
        // program that asked the chips nothing.
        EXPECT_FALSE(t.empty());
        // The switch command is looked for under both report ids, since a request refused under id
        // 0 can be repeated under id 1.
        EXPECT_EQ(Count(t, "set 00fc"), 0u);
        EXPECT_EQ(Count(t, "set 01fc"), 0u);
    }
    // From megabytes up the size has one decimal and another unit, "2.0 MB", where smaller flash
    // is shown as "512 KB".
    const Result two_mib = Run({"--sim=mode=upgrade,flash=2M", "list"});
    EXPECT_TRUE(
        two_mib.out.starts_with("Device01 - Flash\xEF\xBC\x9A"
                                "2.0 MB  path=sim:hid0"))
        << two_mib.out;
    // An empty list is an error for scripts as well: status 3, the same as flash gives.
    EXPECT_EQ(Run({"--sim=chips=0", "list"}).status, 3);
}

// The output starts with the usual chip line, followed by one line per interface in the order of
// the paths. That makes four lines for one chip and two other devices.
TEST_F(CliListTest, VerboseShowsEveryInterfaceAndWhyItWasProbedOrSkipped) {
    // A chip, a keyboard (no feature report) and a device whose identification bytes do not
    // match.
    const Result r = Run({"--sim=others=2", "list", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // The whole line is compared, so its two-space gaps and the wording of the decision are part
    // of what the test fixes.
    EXPECT_EQ(lines[1],
              "interface sim:hid0  usb=1209:7a50  port=sim-1  feature reports: id 0: 8 bytes, id "
              "1: 8 bytes  chip: a supported chip");
    // An interface without a large enough feature report is skipped, which means that nothing is
    // sent to it.
    EXPECT_EQ(lines[2],
              "interface sim:hid1  usb=1209:7a51  port=sim-2  feature reports: none  skipped: no "
              "feature report of 8 data bytes or more");
    // This device has the same USB ids and the same reports as the chip, so its answer to the
    // probe is what tells them apart.
    EXPECT_EQ(lines[3],
              "interface sim:hid2  usb=1209:7a50  port=sim-3  feature reports: id 0: 8 bytes, id "
              "1: 8 bytes  probed: not a supported chip");

    const Result json = Run({"--json", "--sim=mode=updater,others=1", "list", "-v"});
    const auto events = Lines(json.out);
    ASSERT_EQ(events.size(), 3u) << json.out;
    const auto chip = nlohmann::json::parse(events[1]);
    EXPECT_EQ(chip.at("event"), "interface");
    // Compared as parsed JSON, so spacing and the order of keys do not matter, but the order of
    // the reports does. In updater mode the chip declares ids 1 and 3, not 0 and 1.
    EXPECT_EQ(chip.at("feature"),
              nlohmann::json::parse(R"([{"id":1,"bytes":8},{"id":3,"bytes":4095}])"));
    EXPECT_EQ(chip.at("decision"), "chip");
    EXPECT_EQ(nlohmann::json::parse(events[2]).at("decision"), "skipped");
}

// Beside a port that another program holds, `list` (also with -v) and `udev-rule` send its
// chip nothing: the list says the chip is in use and lists the other one.
TEST_F(CliListTest, AChipOnAHeldPortIsShownInUseAndSentNothing) {
    const OwnMachine machine("list");
    line::PortLock other;
    ASSERT_EQ(other.TryAcquire("sim-1", machine.Space()), line::PortLock::Result::Acquired)
        << other.Error();
    const std::string sim = machine.Sim("chips=2");
    const auto trace = Path("trace.txt");
    const std::string in_use =
        "in use  path=sim:hid0  usb=1209:7a50  port=sim-1  (another "
        "program holds its USB port; nothing sent)";
    const std::string chip =
        "Device01 - Flash\xEF\xBC\x9A"
        "512 KB  path=sim:hid1  usb=1209:7a50  port=sim-2  updater=no";
    const Result r = Run({sim, "--trace", trace, "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{chip, in_use}));
    EXPECT_EQ(Count(ReadFile(trace), " sim:hid0 "), 0u) << ReadFile(trace);

    const Result verbose = Run({sim, "--trace", trace, "list", "-v"});
    EXPECT_EQ(Lines(verbose.out).at(2),
              "interface sim:hid0  usb=1209:7a50  port=sim-1  feature reports: id 0: 8 bytes, id "
              "1: 8 bytes  left_alone: another program holds its USB port")
        << verbose.out;
    EXPECT_EQ(Count(ReadFile(trace), " sim:hid0 "), 0u);

    const Result json = Run({"--json", sim, "list"});
    const auto events = Lines(json.out);
    ASSERT_EQ(events.size(), 2u) << json.out;
    const auto left = nlohmann::json::parse(events[1]);
    EXPECT_EQ(left.at("event"), "left_alone");
    EXPECT_EQ(left.at("path"), "sim:hid0");
    EXPECT_EQ(left.at("port"), "sim-1");
    EXPECT_EQ(left.at("in_use"), true);

    const Result rule = Run({sim, "--trace", trace, "udev-rule"});
    EXPECT_EQ(rule.status, 0) << rule.err;
    EXPECT_EQ(rule.err, "port sim-1: in use by another program; left alone.\n");
    EXPECT_EQ(Count(ReadFile(trace), " sim:hid0 "), 0u);

    other.Release();
    EXPECT_EQ(Lines(Run({sim, "list"}).out).size(), 2u);
}

// The request rules in the programs: what the trace shows of interfaces that are not chips and
// of chips that do not declare report id 0.
struct CliRulesTest : CliTest {
    // Runs even when an assertion has ended the test early, so the setting cannot leak into the
    // tests that follow in this process.
    void TearDown() override {
        SetEnvironment("KESTRUN_HID_RULES", nullptr);
        CliTest::TearDown();
    }
};

TEST_F(CliRulesTest, AKeyboardBesideAChipGetsNoRequestUnlessTheRulesAreOff) {
    for (const bool rules : {true, false}) {
        SCOPED_TRACE(rules);
        if (!rules) {
            SetEnvironment("KESTRUN_HID_RULES", "off");
        }
        const auto trace = Path("trace.txt");
        const Result r =
            Run({"--sim=mode=upgrade,others=1,restarts=fast", "--trace", trace, "flash", kBlink});
        ASSERT_EQ(r.status, 0) << r.err;
        // The keyboard is sim:hid1; with the rules off it is probed (and refuses).
        EXPECT_EQ(ReadFile(trace).find("sim:hid1") == std::string::npos, rules);
    }
}

// A request under a report id the chip does not declare is refused by the program itself and
// appears in the trace as "fail undeclared". The cases show one run that goes on under id 1 and
// one that cannot.
TEST_F(CliRulesTest, ChipsWithoutReportIdZeroSeeNoIdZeroRequest) {
    struct Case {
        const char* sim;
        int status;
        const char* refused;  // a request the rules refused, as the trace shows it
    };
    const Case cases[] = {
        // The updater declares ids 1 and 3: the survey's reads and writes fall back to id 1.
        {"--sim=mode=updater", 0,
         "set 00b5f01f0001000000 fail undeclared\nset 01b5f01f0001000000 ok\n"},
        // A chip taking id 1 only is listed through the fallback; pretreatment, whose commands
        // go under id 0 only, fails at its first sector erase.
        {"--sim=reports=id1", 1, "set 00fb00000000000000 fail undeclared\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const auto trace = Path("trace.txt");
        const Result r = Run({c.sim, "--trace", trace, "flash", kBlink});
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string t = ReadTrace(trace);
        // In the first case the fragment holds two lines: the refused request and, directly after
        // it, the same request under id 1 that succeeds.
        EXPECT_NE(t.find(c.refused), std::string::npos) << t;
        // Every id-0 request was refused before it reached the chip.
        for (const std::string& line : Lines(t)) {
            if (line.starts_with("set 00") || line.starts_with("get 00")) {
                EXPECT_TRUE(line.ends_with(" fail undeclared")) << line;
            }
        }
    }
}

using CliFileTest = CliTest;

// The expected bytes come from calling LoadFirmware in the test itself, so the file written by the
// program is measured against the loader and not against a copy kept beside the test.
TEST_F(CliFileTest, ConvertWritesTheImageTheLoaderBuilds) {
    std::vector<std::uint8_t> header(48, 0xFF);
    header[0] = 0x3C;
    header[1] = 0xC3;
    std::vector<std::uint8_t> code(256);
    for (std::size_t i = 0; i < code.size(); ++i) {
        // The product is cut to eight bits. As 7 is odd, the 256 values are all different, so a
        // byte that lands in the wrong place is noticed.
        code[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::string carrying;
    for (std::size_t at = 0; at < 48; at += 16) {
        // The 48 header bytes lie directly below the code: 0xEFD0 + 48 is 0xF000. They are written
        // as three records of 16 bytes, the code as eight records of 32.
        carrying += HexRecord(0xEFD0 + at, {header.begin() + at, header.begin() + at + 16});
    }
    for (std::size_t at = 0; at < code.size(); at += 32) {
        carrying += HexRecord(0xF000 + at, {code.begin() + at, code.begin() + at + 32});
    }
    carrying += ":00000001FF\n";
    WriteFile(Path("carrying.hex"), carrying);
    // The length is passed because the content has a zero byte in the middle, where a plain C
    // string would end. 24 is the 23 characters written here plus the literal's closing zero. The
    // upper-case extension must be accepted like the lower-case one.
    WriteFile(Path("any.BIN"), std::string("\x01\x02\x03\xFF\x00 bytes as they are", 24));

    for (const std::string& in :
         {kBlink, Path("carrying.hex").string(), Path("any.BIN").string()}) {
        SCOPED_TRACE(in);
        const auto out = Path("out.img");
        const Result r = Run({"convert", in, "-o", out});
        EXPECT_EQ(r.status, 0) << r.err;
        ImageStore store;
        ASSERT_EQ(LoadFirmware(in, store).status, LoadStatus::Ok);
        const auto image = store.Image();
        EXPECT_EQ(ReadFile(out), std::string(image.begin(), image.end()));
    }

    WriteFile(Path("fw.txt"), "");
    const Result bad = Run({"convert", Path("fw.txt"), "-o", Path("never.img")});
    EXPECT_EQ(bad.status, 4);
    EXPECT_NE(bad.err.find("Wrong firmware type!"), std::string::npos);
    // A refused input must not leave an empty or partial output behind.
    EXPECT_FALSE(std::filesystem::exists(Path("never.img")));
}

// Under a sanitizer the program's own shadow memory exceeds any small data limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang announces its sanitizers through __has_feature and GCC through the __SANITIZE macros. The
// test is nested because a compiler without __has_feature could not parse the call within the same
// condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_F(CliFileTest, InfoAndConvertOfTheLargestBinHoldLittleOfItInMemory) {
    // Blink's image followed by zeros up to the most a .bin may hold (a sparse file).
    ASSERT_EQ(Run({"convert", kBlink, "-o", Path("blink.bin")}).status, 0);
    const std::string image = ReadFile(Path("blink.bin"));
    const auto large = Path("large.bin");
    WriteFile(large, image);
    // Growing the file appends zeros, so the image at its start stays intact.
    std::filesystem::resize_file(large, ImageStore::kCapacity);
    // Half the file's size for all the program's data: loading the file whole cannot fit.
    // (Windows has no such limit for a child: there the copy is only checked.)
    std::vector<std::string> limited;
#ifndef _WIN32
    if (!kSanitized) {
        // The program's path becomes $0 and its arguments become $@, and exec puts the program in
        // the shell's place with the limit in force. ulimit -d counts in KiB, so 65536 is 64 MiB.
        // The && keeps the program from running without a limit if setting it fails.
        limited = {"/bin/sh", "-c", "ulimit -d 65536 && exec \"$0\" \"$@\""};
    }
#endif

    const Result info = Run({"--json", "info", large}, true, limited);
    ASSERT_EQ(info.status, 0) << info.err;
    const auto event = nlohmann::json::parse(info.out);
    EXPECT_EQ(event.at("length"), ImageStore::kCapacity);
    // The code length stays at 18 despite the size of the file, and both sums still match, because
    // the appended zeros lie beyond the bytes they cover.
    EXPECT_EQ(event.at("code_length"), 18);
    EXPECT_EQ(event.at("layout_ok"), false);
    EXPECT_EQ(event.at("header_sum").at("ok"), true);
    EXPECT_EQ(event.at("code_sum").at("ok"), true);

    const auto out = Path("copy.bin");
    const Result converted = Run({"--json", "convert", large, "-o", out}, true, limited);
    ASSERT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(nlohmann::json::parse(converted.out).at("length"), ImageStore::kCapacity);
    {
        std::ifstream a(static_cast<const std::filesystem::path&>(large), std::ios::binary);
        std::ifstream b(static_cast<const std::filesystem::path&>(out), std::ios::binary);
        // The two files are compared in blocks of 1 MiB, so the test does not hold them whole
        // either.
        std::vector<char> block_a(1 << 20);
        std::vector<char> block_b(1 << 20);
        std::uint64_t compared = 0;
        while (a.read(block_a.data(), static_cast<std::streamsize>(block_a.size())) &&
               b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()))) {
            ASSERT_EQ(block_a, block_b) << "at " << compared;
            compared += block_a.size();
        }
        // The loop ends at the first incomplete block without comparing it. Reaching the full
        // capacity here therefore proves that no such rest was left out.
        EXPECT_EQ(compared, ImageStore::kCapacity);
        EXPECT_EQ(std::filesystem::file_size(out), ImageStore::kCapacity);
    }

    // The loader's refusals come first, and the output is left as it was.
    std::filesystem::resize_file(large, ImageStore::kCapacity + 1);
    std::vector<std::pair<std::string, std::string>> refusals = {
        {large.string(), "Firmware file too large"}};
#ifndef _WIN32
    ASSERT_EQ(mkfifo(Path("fifo.bin").string().c_str(), 0600), 0);
    refusals.emplace_back(Path("fifo.bin").string(), "not a regular file");
#endif
    for (const auto& [file, message] : refusals) {
        SCOPED_TRACE(file);
        for (const auto& args : {std::vector<std::string>{"info", file},
                                 std::vector<std::string>{"convert", file, "-o", out}}) {
            const Result refused = Run(args);
            EXPECT_EQ(refused.status, 4);
            EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
        }
    }
    // The refused conversions named this file as their output. Its size shows that they did not
    // shorten or replace the earlier copy.
    EXPECT_EQ(std::filesystem::file_size(out), ImageStore::kCapacity);
}

TEST_F(CliFileTest, FileNamesInAnyScript) {
    // On Windows the names reach the program as UTF-16 and are opened as such.
    const std::filesystem::path firmware = dir_ / PathFromUtf8("固件 v2.hex");
    std::filesystem::copy_file(PathFromUtf8(kBlink), firmware);
    const std::filesystem::path trace = dir_ / PathFromUtf8("跟踪.txt");
    const Result flashed =
        Run({"--sim=restarts=fast", "--trace", PathToUtf8(trace), "flash", PathToUtf8(firmware)});
    EXPECT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_NE(ReadFile(trace).find("set "), std::string::npos);

    const std::filesystem::path image = dir_ / PathFromUtf8("映像.bin");
    ASSERT_EQ(Run({"convert", PathToUtf8(firmware), "-o", PathToUtf8(image)}).status, 0);
    ASSERT_EQ(Run({"convert", kBlink, "-o", PathToUtf8(dir_ / "plain.bin")}).status, 0);
    EXPECT_EQ(ReadFile(image), ReadFile(dir_ / "plain.bin"));
    EXPECT_FALSE(ReadFile(image).empty());
}

TEST_F(CliFileTest, ConvertLeavesAnOutputItCannotWriteAsItWas) {
    std::filesystem::create_directory(Path("folder"));
    WriteFile(Path("out.img"), "old");
    struct Case {
        std::string out;
        bool held;  // another program has it open without sharing it
    };
    std::vector<Case> cases = {{Path("missing/out.img"), false}, {Path("folder"), false}};
#ifdef _WIN32
    // The image is complete, but it cannot be moved over a file that is held open.
    cases.push_back({Path("out.img"), true});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
#ifdef _WIN32
        const HANDLE held = c.held
                                ? CreateFileW(PathFromUtf8(c.out).c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                : INVALID_HANDLE_VALUE;
        ASSERT_EQ(c.held, held != INVALID_HANDLE_VALUE);
#endif
        const Result r = Run({"convert", kBlink, "-o", c.out});
#ifdef _WIN32
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
        }
#endif
        EXPECT_EQ(r.status, 4);
        EXPECT_NE(r.err.find("The image could not be written; the output file is left as it "
                             "was.\n" +
                             c.out + ": "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ReadFile(Path("out.img")), "old");
        EXPECT_TRUE(std::filesystem::is_empty(Path("folder")));
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            EXPECT_EQ(PathToUtf8(entry.path().filename()).find("out.img."), std::string::npos)
                << "a temporary file stayed behind";
        }
    }
    ASSERT_EQ(Run({"convert", kBlink, "-o", Path("out.img")}).status, 0);
    ImageStore store;
    ASSERT_EQ(LoadFirmware(kBlink, store).status, LoadStatus::Ok);
    const std::string converted(store.Image().begin(), store.Image().end());
    EXPECT_EQ(ReadFile(Path("out.img")), converted);

#ifndef _WIN32
    // Through a symbolic link, also one whose file is not there yet, the file is written and
    // the link stays.
    std::filesystem::create_directory(Path("images"));
    std::filesystem::create_symlink("images/new.img", Path("dangling.img"));
    std::filesystem::create_symlink("out.img", Path("link.img"));
    for (const char* link : {"dangling.img", "link.img"}) {
        SCOPED_TRACE(link);
        WriteFile(Path("out.img"), "old");
        ASSERT_EQ(Run({"convert", kBlink, "-o", Path(link)}).status, 0);
        EXPECT_TRUE(std::filesystem::is_symlink(Path(link)));
        EXPECT_EQ(ReadFile(Path(link)), converted);
    }
    EXPECT_EQ(ReadFile(Path("images/new.img")), converted);
#endif
}

TEST_F(CliFileTest, InfoShowsStoredAndComputedSums) {
    ASSERT_EQ(Run({"convert", kBlink, "-o", Path("blink.bin")}).status, 0);
    std::string image = ReadFile(Path("blink.bin"));
    image[50] = '\x00';  // a code byte: the stored CodeSum no longer matches
    WriteFile(Path("changed.bin"), image);

    const Result good = Run({"info", kBlink});
    EXPECT_EQ(good.status, 0);
    EXPECT_NE(good.out.find("Code length:  18 bytes"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("CodeSum:      stored 0x0971  computed 0x0971  ok"), std::string::npos)
        << good.out;

    const Result changed = Run({"--json", "info", Path("changed.bin")});
    EXPECT_EQ(changed.status, 0) << "a .bin loads whatever its sums say";
    const auto event = nlohmann::json::parse(changed.out);
    EXPECT_EQ(event.at("length"), 70);
    EXPECT_EQ(event.at("code_length"), 18);
    EXPECT_EQ(event.at("header_sum").at("ok"), true);
    EXPECT_EQ(event.at("code_sum").at("ok"), false);
    EXPECT_EQ(event.at("code_sum").at("stored"), 0x0971);
    // Clearing the byte lowers the computed sum by 3, to 0x096E, while the stored value and the
    // header's own sum are unaffected. info reports the difference but still ends with status 0.
    EXPECT_EQ(event.at("code_sum").at("computed"), 0x0971 - 3);

    EXPECT_EQ(Run({"info", Path("missing.hex")}).status, 4);
}

TEST_F(CliFileTest, UsageErrorsAreStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--sim=chips=lots", "list"},
        {"--lang", "fr", "list"},
        {"flash"},
        {"--sim", "flash", kBlink, "--device", "0"},
        {"--sim", "chips=2", "list"},
        {"convert", kBlink},
        {"frobnicate"},
        {"--sim=chps=2", "list"},
        {"--sim", "flash", kBlink, "--wait", "nan"},
        {"--sim", "flash", kBlink, "--wait", "inf"},
        {"--sim", "flash", kBlink, "--wait", "-1"},
        {"--sim", "watch", kBlink, "--count", "0"},
        {"--lang", "", "--sim", "list"},
        {"--sim=chips=2", "--sim=chips=3", "list"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "" : args[0] + " " + args.back());
        const Result r = Run(args, false);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_NE(Run({"--sim", "watch", kBlink, "--count", "0"}).err.find("a whole number from 1 up"),
              std::string::npos);
    // Words a person mistyped are named with the nearest one known.
    EXPECT_EQ(Run({"--sim", "lsit"}).err, "unknown command 'lsit'; did you mean 'list'?\n");
    EXPECT_EQ(Run({"--sim=chps=2", "list"}).err,
              "unknown simulation key 'chps'; did you mean 'chips'?\n");
    EXPECT_EQ(Run({"--help"}, false).status, 0);
    EXPECT_EQ(Run({"--version"}, false).out, "kestrun-cli " KESTRUN_VERSION "\n");
}

}  // namespace
}  // namespace kestrun::testing
