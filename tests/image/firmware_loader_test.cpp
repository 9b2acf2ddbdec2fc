// SPDX-License-Identifier: Apache-2.0
// Loading firmware files into the image store: .bin byte for byte, Intel HEX in both forms,
// the failures, and files written by standard tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "hex_test_support.h"
#include "image/firmware_loader.h"
#include "image/image_layout.h"
#include "image/sha256.h"

namespace kestrun {
namespace {

using test::DataRecord;
using test::HexLines;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The newline closes the end record's own line, so the tests can append this straight after
// newline-terminated data records.
const std::string kEnd = std::string(test::kEndRecord) + "\n";

// The image that a raw-code or header-carrying .hex file must give.
std::vector<uint8_t> ExpectedImage(std::array<uint8_t, ImageHeader::kSize> header,
                                   const std::vector<uint8_t>& code) {
    // The length goes into header bytes 2 and 3, high byte first, before the sums are taken,
    // because HeaderSum must cover the patched header. 256 code bytes give 0x01, 0x00. The header
    // is a by-value copy, so the caller's array keeps its old length bytes.
    const auto length = static_cast<uint16_t>(code.size());
    header[2] = static_cast<uint8_t>(length >> 8);
    header[3] = static_cast<uint8_t>(length & 0xFF);
    std::vector<uint8_t> image(header.begin(), header.end());
    image.insert(image.end(), code.begin(), code.end());
    const uint16_t headerSum = HeaderSum(header);
    const uint16_t codeSum = CodeSum(code);
    // The two sums close the image, header sum first, each high byte first. With the 48 header
    // bytes they make an image 52 bytes longer than its code.
    for (uint16_t sum : {headerSum, codeSum}) {
        image.push_back(static_cast<uint8_t>(sum >> 8));
        image.push_back(static_cast<uint8_t>(sum & 0xFF));
    }
    return image;
}

class FirmwareLoaderTest : public ::testing::Test {
  protected:
    // With an empty path, names joined to it would resolve against the current directory. A fatal
    // failure here also keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }

    // Loads `content` written to a file called `name`.
    LoadResult Load(const std::string& name, std::string_view content) {
        // The store is shared by the loads of one test, so a second Load starts from what the
        // first one left behind.
        return LoadFirmware(dir_.Write(name, content), store_);
    }

    // Leaves an image in the store, so that a test can see it go.
    void LoadSomething() {
        // The assertions end only this helper, not the calling test, but a failure still marks
        // that test as failed.
        ASSERT_EQ(Load("earlier.bin", "earlier image").status, LoadStatus::Ok);
        ASSERT_NE(store_.ImageLength(), 0u);
    }

    // Beyond its image the store reads 0xFF. Checking byte 0 as well as the length catches a store
    // that forgets its length but keeps old bytes: after LoadSomething that byte would still be
    // 'e' (0x65).
    void ExpectEmpty() {
        EXPECT_EQ(store_.ImageLength(), 0u);
        EXPECT_EQ(store_.At(0), 0xFF);
    }

    // GoogleTest builds a new fixture object for each test, so neither the directory nor the store
    // carries over from one test to the next.
    test::ScratchDir dir_;
    ImageStore store_;
};

TEST_F(FirmwareLoaderTest, ExtensionDecidesWithoutCase) {
    // One valid record with six data bytes at address 0. Count and data add up to 0x1C, and 0x100
    // - 0x1C gives the checksum 0xE4. Under a .bin name the same text is loaded as plain bytes, so
    // one content serves both types.
    const std::string hex = ":0600000002000302000FE4\n" + kEnd;
    struct Case {
        std::string name;
        LoadStatus status;
    };
    // The bare name ".bin" must count as having the extension, although
    // std::filesystem::path::extension() gives an empty one for it. Only the last suffix decides,
    // hence the refusal of "fw.bin.txt".
    const Case cases[] = {
        {"FW.BIN", LoadStatus::Ok},
        {"fw.Hex", LoadStatus::Ok},
        {"fw.hEX", LoadStatus::Ok},
        {".bin", LoadStatus::Ok},
        {"fw.txt", LoadStatus::TypeFailure},
        {"fw", LoadStatus::TypeFailure},
        {"fw.bin.txt", LoadStatus::TypeFailure},
        {"fw.", LoadStatus::TypeFailure},
        {"fw.binx", LoadStatus::TypeFailure},
    };
    for (const auto& c : cases) {
        // Filling the store before each case makes the emptiness check meaningful: a refused file
        // must remove the earlier image, not just fail to add a new one.
        LoadSomething();
        const LoadResult result = Load(c.name, hex);
        EXPECT_EQ(result.status, c.status) << c.name;
        if (c.status == LoadStatus::Ok) {
            EXPECT_EQ(result.message, "");
            EXPECT_NE(store_.ImageLength(), 0u);
            EXPECT_EQ(PathFieldAfter(result.status), PathFieldAfterLoad::ShowPath);
        } else {
            EXPECT_EQ(result.message, "Wrong firmware type!\n");
            EXPECT_EQ(PathFieldAfter(result.status), PathFieldAfterLoad::ShowPrompt);
            ExpectEmpty();
        }
    }
}

TEST_F(FirmwareLoaderTest, OnlyARegularFileIsFirmware) {
    std::filesystem::create_directories(dir_.Path() / "dir.bin");
    std::filesystem::create_directories(dir_.Path() / "dir.hex");
    struct Case {
        const char* name;
        const char* reason;  // the system's words, as this system's C library has them
    };
    std::vector<Case> cases = {{"dir.bin", "Is a directory"},
                               {"dir.hex", "Is a directory"},
                               {"missing.bin", "No such file or directory"},
                               {"missing.HEX", "No such file or directory"}};
#ifndef _WIN32
    // Opening a FIFO for reading would wait for a writer that never comes.
    ASSERT_EQ(mkfifo((dir_.Path() / "fifo.hex").c_str(), 0600), 0);
    cases.push_back({"fifo.hex", "not a regular file"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadSomething();
        // The path is passed directly, as Load() would first write a regular file under that name.
        const LoadResult result = LoadFirmware(dir_.Path() / c.name, store_);
        EXPECT_EQ(result.status, LoadStatus::OpenFailure);
        EXPECT_EQ(result.message, "Open firmware failed!\n");
#ifdef _WIN32
        // The wording of system errors differs on Windows, so there only the presence of a reason
        // is checked.
        EXPECT_FALSE(result.reason.empty());
#else
        EXPECT_EQ(result.reason, c.reason);
#endif
        EXPECT_EQ(PathFieldAfter(result.status), PathFieldAfterLoad::ShowPrompt);
        ExpectEmpty();
    }
    // The extension is that of the file name, not of a directory above it.
    std::filesystem::create_directories(dir_.Path() / "fw.hex");
    dir_.Write("fw.hex/firmware", "x");
    EXPECT_EQ(LoadFirmware(dir_.Path() / "fw.hex" / "firmware", store_).status,
              LoadStatus::TypeFailure);
}

TEST_F(FirmwareLoaderTest, BinIsTakenByteForByte) {
    // Wrong magic, length and sums: nothing is checked.
    std::vector<uint8_t> bytes = test::CodeBytes(300, 3);
    bytes[0] = 0x00;
    // The last byte equals what the store reads beyond its image, so a loader that trimmed
    // trailing 0xFF bytes would fail the comparison below.
    bytes.back() = 0xFF;
    ASSERT_EQ(LoadFirmware(dir_.Write("odd.bin", bytes), store_).status, LoadStatus::Ok);
    EXPECT_THAT(store_.Image(), ElementsAreArray(bytes));
    EXPECT_EQ(store_.At(bytes.size()), 0xFF);
}

TEST_F(FirmwareLoaderTest, EmptyBinLoadsAsNothing) {
    // An empty .bin counts as a success and its path is shown, yet it must still replace the
    // earlier image with nothing.
    LoadSomething();
    const LoadResult result = Load("empty.bin", "");
    EXPECT_EQ(result.status, LoadStatus::Ok);
    EXPECT_EQ(PathFieldAfter(result.status), PathFieldAfterLoad::ShowPath);
    ExpectEmpty();
}

TEST_F(FirmwareLoaderTest, BinLargerThanTheBufferIsRefusedUnread) {
    LoadSomething();
    const auto path = dir_.Path() / "huge.bin";
    // resize_file needs an existing file, so an empty one is written first. It is then stretched
    // to one byte over the capacity of 134217728 (2^27), the smallest size that must be refused.
    dir_.Write("huge.bin", "");
    std::filesystem::resize_file(path, uint64_t{ImageStore::kCapacity} + 1);  // sparse
    const LoadResult result = LoadFirmware(path, store_);
    EXPECT_EQ(result.status, LoadStatus::TooLarge);
    EXPECT_THAT(result.message, HasSubstr("134217729 bytes"));
    EXPECT_THAT(result.message, HasSubstr("134217728"));
    EXPECT_EQ(PathFieldAfter(result.status), PathFieldAfterLoad::ShowPrompt);
    ExpectEmpty();
}

// A stream that claims `claimed` bytes but yields only `real` of them.
class ShortReadBuffer : public std::streambuf {
  public:
    // The get area spans just the real bytes. The inherited underflow() reports end of file after
    // them, so a read of the claimed size comes up short.
    ShortReadBuffer(std::size_t claimed, std::size_t real) : claimed_(claimed), data_(real, 'x') {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

  protected:
    // Supports just the seeks needed to measure and rewind a stream. With 100 claimed and 60 real,
    // seeking to the end and asking for the position gives 100; after the rewind, a read of 100
    // bytes stops at 60.
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
        if (dir == std::ios::end) {
            // The get pointer stays where it is, since the claimed end may lie outside data_. The
            // flag alone lets the next position query answer with the claimed size.
            atEnd_ = true;
            return pos_type(static_cast<off_type>(claimed_) + off);
        }
        // An offset of 0 from the current position is how tellg() asks where the stream stands.
        if (dir == std::ios::cur && off == 0) {
            return pos_type(atEnd_ ? static_cast<off_type>(claimed_) : gptr() - eback());
        }
        if (dir == std::ios::beg && off == 0) {
            atEnd_ = false;
            setg(data_.data(), data_.data(), data_.data() + data_.size());
            return pos_type(0);
        }
        // A position of -1 is the standard failure value, which makes seekg() set failbit on the
        // stream.
        return pos_type(off_type(-1));
    }
    // seekg(0) with an absolute position arrives here, and the base class version would fail it.
    // Only position 0 succeeds, as seekoff refuses other offsets from the beginning.
    pos_type seekpos(pos_type pos, std::ios::openmode which) override {
        return seekoff(off_type(pos), std::ios::beg, which);
    }

  private:
    std::size_t claimed_;
    std::vector<char> data_;
    bool atEnd_ = false;
};

TEST_F(FirmwareLoaderTest, ShortBinReadIsTheOpenFailure) {
    ShortReadBuffer shortBuffer(100, 60);
    std::istream shortStream(&shortBuffer);
    const LoadResult result = LoadBinImage(shortStream, store_);
    EXPECT_EQ(result.status, LoadStatus::OpenFailure);
    EXPECT_EQ(result.message, "Open firmware failed!\n");
    ExpectEmpty();

    // The counterpart with matching sizes shows that the failure above comes from the missing 40
    // bytes and not from the stream class itself.
    ShortReadBuffer fullBuffer(60, 60);
    std::istream fullStream(&fullBuffer);
    EXPECT_EQ(LoadBinImage(fullStream, store_).status, LoadStatus::Ok);
    EXPECT_EQ(store_.ImageLength(), 60u);
}

TEST_F(FirmwareLoaderTest, RawCodeHexGetsTheDefaultHeader) {
    ASSERT_EQ(Load("fw.hex", ":0600000002000302000FE4\n" + kEnd).status, LoadStatus::Ok);
    const auto image = store_.Image();
    // 48 header bytes, 6 code bytes and 4 bytes of sums.
    ASSERT_EQ(image.size(), 58u);
    EXPECT_THAT(image.subspan(0, 4), ElementsAreArray(std::vector<uint8_t>{0x3C, 0xC3, 0, 6}));
    EXPECT_THAT(image.subspan(48, 6),
                ElementsAreArray(std::vector<uint8_t>{0x02, 0x00, 0x03, 0x02, 0x00, 0x0F}));
    // The header sum 0x24A2, then the code sum: 0x02 + 0x00 + 0x03 + 0x02 + 0x00 + 0x0F = 0x0016.
    EXPECT_THAT(image.last(4), ElementsAreArray(std::vector<uint8_t>{0x24, 0xA2, 0x00, 0x16}));
}

// The load tells the length and SHA-256 of the bytes it read; a failed load tells none.
TEST_F(FirmwareLoaderTest, TheFileAsReadIsHashedOnce) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::string hex = ":0600000002000302000FE4\n" + kEnd;
    for (const Case& c : {Case{"fw.bin", std::string(70000, '\x5A')}, Case{"fw.hex", hex}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Load(c.name, c.content).status, LoadStatus::Ok);
        // The hash and length are those of the file's own bytes. For the .hex case that means the
        // record text, not the image decoded from it.
        const std::vector<uint8_t> bytes(c.content.begin(), c.content.end());
        EXPECT_EQ(store_.Source().length, bytes.size());
        EXPECT_EQ(store_.Source().sha256, Sha256Hex(bytes));
        // A copy (a station's) tells the same.
        const ImageStore copy = store_;
        EXPECT_EQ(copy.Source().sha256, store_.Source().sha256);
    }
    // This follows a successful load, so the empty hash shows that a failure clears the earlier
    // source details too.
    EXPECT_NE(Load("bad.hex", ":zz\n").status, LoadStatus::Ok);
    EXPECT_TRUE(store_.Source().sha256.empty());
}

TEST_F(FirmwareLoaderTest, ThreeBytesAloneLookHeaderCarryingAndAreOutOfRange) {
    LoadSomething();
    // The data ends at address 3, far below the 0xF000 that the header-carrying form must reach,
    // hence the range error.
    const LoadResult result = Load("fw.hex", ":03000000020003F8\n" + kEnd);
    EXPECT_EQ(result.status, LoadStatus::RangeFailure);
    EXPECT_EQ(result.message, "Range Error!\n");
    // A range error leaves the path field as it was, unlike the type, open, size and format
    // failures, which bring back the prompt. The store is emptied all the same.
    EXPECT_EQ(PathFieldAfter(result.status), PathFieldAfterLoad::Unchanged);
    ExpectEmpty();
}

TEST_F(FirmwareLoaderTest, HeaderCarryingHexTakesItsHeaderFromEFD0) {
    std::array<uint8_t, ImageHeader::kSize> header{};
    for (std::size_t i = 0; i < header.size(); ++i) {
        header[i] = static_cast<uint8_t>(0x40 + i);  // magic included: copied as it is
    }
    const auto code = test::CodeBytes(256, 5);
    // The code records come before the header's, so the loader must place data by address and not
    // by order in the file. The header fills 0xEFD0 to 0xEFFF, 48 bytes, directly below the code.
    const std::string text =
        HexLines(0xF000, code) + HexLines(0xEFD0, {header.begin(), header.end()}) + kEnd;
    ASSERT_EQ(Load("fw.hex", text).status, LoadStatus::Ok);
    const auto expected = ExpectedImage(header, code);
    // The file's header held 0x42 and 0x43 here. The loader must overwrite them with the code
    // length, 256, although it keeps the file's magic.
    EXPECT_EQ(expected[2], 0x01);
    EXPECT_EQ(expected[3], 0x00);
    EXPECT_THAT(store_.Image(), ElementsAreArray(expected));
}

// The bounds of both forms, reached with a data record ending at `n`.
TEST_F(FirmwareLoaderTest, RangeBoundsOfBothForms) {
    // 47 header bytes, so that a last record can end the data just below 0xF000.
    const std::string header = HexLines(0xEFD0, std::vector<uint8_t>(47, 0x11));
    const std::string rawStart = DataRecord(0x0000, {0x02, 0x00, 0x30, 0x02, 0x00, 0x40}) + "\n";
    struct Case {
        const char* form;
        std::string start;
        // The address just after the last data byte. In the header-carrying form the code length
        // is n - 0xF000, so 0xFC00 gives 0xC00; in the raw form it is n itself.
        uint32_t n;
        bool loads;
        uint32_t codeLength;
    };
    const Case cases[] = {
        {"header-carrying", header, 0xEFFF, false, 0},
        {"header-carrying", header, 0xF000, true, 0},
        {"header-carrying", header, 0xF001, true, 1},
        {"header-carrying", header, 0xFC00, true, 0xC00},
        {"header-carrying", header, 0xFC01, false, 0},
        {"header-carrying", header, 0x10000, false, 0},
        {"raw", rawStart, 0xFC00, true, 0xFC00},
        {"raw", rawStart, 0xFC01, false, 0},
        {"raw", rawStart, 0x10000, false, 0},
    };
    for (const auto& c : cases) {
        // A single byte at n - 1 makes the data end exactly at n. Even for 0x10000 its address is
        // 0xFFFF, which still fits a record's 16-bit address field.
        const std::string last = DataRecord(c.n - 1, {0x5A}) + "\n";
        const LoadResult result = Load("fw.hex", c.start + last + kEnd);
        const std::string what = std::string(c.form) + " n=" + std::to_string(c.n);
        if (!c.loads) {
            EXPECT_EQ(result.status, LoadStatus::RangeFailure) << what;
            ExpectEmpty();
            continue;
        }
        ASSERT_EQ(result.status, LoadStatus::Ok) << what << ": " << result.message;
        // With n = 0xF000 there is a whole header and no code, and the image is still 52 bytes
        // long: header and sums.
        EXPECT_EQ(store_.ImageLength(), c.codeLength + 52) << what;
        if (c.codeLength > 0) {
            EXPECT_EQ(store_.At(48 + c.codeLength - 1), 0x5A) << what;
        }
    }
}

TEST_F(FirmwareLoaderTest, RawCodeOfTheGreatestLengthFillsItsGapsWith0xFF) {
    auto code = test::CodeBytes(0xFC00, 9);
    // No record covers these 128 bytes. The expected code holds 0xFF there, so the filler must
    // count in the code length and the code sum as well.
    std::fill(code.begin() + 0x100, code.begin() + 0x180, 0xFF);  // a gap in the records
    std::string text = HexLines(0, std::vector<uint8_t>(code.begin(), code.begin() + 0x100)) +
                       HexLines(0x180, std::vector<uint8_t>(code.begin() + 0x180, code.end()), 32);
    ASSERT_EQ(Load("fw.hex", text + kEnd).status, LoadStatus::Ok);
    EXPECT_THAT(store_.Image(), ElementsAreArray(ExpectedImage(DefaultImageHeader(), code)));
}

TEST_F(FirmwareLoaderTest, MalformedHexLeavesTheStoreEmpty) {
    const std::string text = ":0600000002000302000FE4\r\n:0600000002000302000FE5\r\n" + kEnd;
    LoadSomething();
    const LoadResult result = Load("fw.hex", text);
    EXPECT_EQ(result.status, LoadStatus::FormatError);
    EXPECT_EQ(result.message, "Bad firmware record in line 2: checksum is E5 but should be E4!\n");
    EXPECT_EQ(PathFieldAfter(result.status), PathFieldAfterLoad::ShowPrompt);
    ExpectEmpty();
}

TEST_F(FirmwareLoaderTest, HexFromMemoryMatchesTheFile) {
    const std::string text = HexLines(0, test::CodeBytes(1000, 4), 32) + kEnd;
    ASSERT_EQ(Load("fw.hex", text).status, LoadStatus::Ok);
    const std::vector<uint8_t> fromFile(store_.Image().begin(), store_.Image().end());
    // A separate store, so a match cannot come from bytes left by the first load.
    ImageStore memory;
    ASSERT_EQ(LoadHexImage(text, memory).status, LoadStatus::Ok);
    EXPECT_THAT(memory.Image(), ElementsAreArray(fromFile));
}

// Intel HEX written by standard tools from binaries of ours.
class StandardToolsTest : public FirmwareLoaderTest {
  protected:
    void SetUp() override {
        // This override replaces the base SetUp, so the scratch directory check has to be called
        // explicitly.
        FirmwareLoaderTest::SetUp();
#ifdef _WIN32
        GTEST_SKIP() << "the standard tools and their shell are those of the build machine";
#endif
        for (const char* tool : {"objcopy", "srec_cat"}) {
            const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
            if (std::system(probe.c_str()) != 0) {
                // With CI set, a missing tool fails the test, so a CI run cannot pass by skipping
                // it.
                if (std::getenv("CI") != nullptr) {
                    FAIL() << tool << " is missing";
                }
                GTEST_SKIP() << tool << " is not installed";
            }
        }
    }

    // Runs `command` in the scratch directory.
    void Run(const std::string& command) {
        // The cd affects only the child shell, not the test process, and && keeps the command from
        // running elsewhere if the cd fails.
        const std::string line = "cd '" + dir_.Path().string() + "' && " + command;
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
    }
};

TEST_F(StandardToolsTest, RawCodeFiles) {
    const auto code = test::CodeBytes(5000, 11);
    dir_.Write("code.bin", code);
    const auto expected = ExpectedImage(DefaultImageHeader(), code);
    // The variants change record length, line ends and block layout, but the decoded image must
    // stay the same. 255 is the most data bytes a record's one-byte count can express.
    const char* commands[] = {
        "objcopy -I binary -O ihex code.bin out.hex",
        "srec_cat code.bin -binary -o out.hex -intel",
        "srec_cat code.bin -binary -o out.hex -intel -crlf",
        "srec_cat code.bin -binary -o out.hex -intel -Output_Block_Size=255",
        "srec_cat code.bin -binary -o out.hex -intel -Output_Block_Size=8 -Output_Block_Packing",
    };
    for (const char* command : commands) {
        // The assertion in Run ends only Run. Without this wrapper a failed command would let the
        // loop go on and load the out.hex of the command before it.
        ASSERT_NO_FATAL_FAILURE(Run(command));
        const LoadResult result = LoadFirmware(dir_.Path() / "out.hex", store_);
        ASSERT_EQ(result.status, LoadStatus::Ok) << command << ": " << result.message;
        EXPECT_THAT(store_.Image(), ElementsAreArray(expected)) << command;
    }
}

TEST_F(StandardToolsTest, HeaderCarryingFiles) {
    // Header and code in one binary placed at 0xEFD0: the header's bytes 3-5 stay empty.
    std::array<uint8_t, ImageHeader::kSize> header = DefaultImageHeader();
    header[8] = 0x80;
    // The greatest code length of this form: 0xF000 + 0xC00 reaches the upper bound 0xFC00
    // exactly.
    const auto code = test::CodeBytes(0xC00, 12);
    std::vector<uint8_t> both(header.begin(), header.end());
    both.insert(both.end(), code.begin(), code.end());
    dir_.Write("both.bin", both);
    const auto expected = ExpectedImage(header, code);
    const char* commands[] = {
        "objcopy -I binary -O ihex --change-addresses 0xEFD0 both.bin out.hex",
        "srec_cat both.bin -binary -offset 0xEFD0 -o out.hex -intel",
        "srec_cat both.bin -binary -offset 0xEFD0 -o out.hex -intel -Output_Block_Size=255",
    };
    for (const char* command : commands) {
        ASSERT_NO_FATAL_FAILURE(Run(command));
        const LoadResult result = LoadFirmware(dir_.Path() / "out.hex", store_);
        ASSERT_EQ(result.status, LoadStatus::Ok) << command << ": " << result.message;
        EXPECT_THAT(store_.Image(), ElementsAreArray(expected)) << command;
    }
}

TEST_F(StandardToolsTest, AddressesAbove64KiBAreOutOfRange) {
    dir_.Write("code.bin", test::CodeBytes(64, 13));
    // These addresses need extended address records, as a data record holds only 16 bits. A loader
    // that ignored them would see 64 bytes at address 0 and accept them as raw code.
    const char* commands[] = {
        "objcopy -I binary -O ihex --change-addresses 0x10000 code.bin out.hex",
        "srec_cat code.bin -binary -offset 0x20000 -o out.hex -intel",
    };
    for (const char* command : commands) {
        ASSERT_NO_FATAL_FAILURE(Run(command));
        const LoadResult result = LoadFirmware(dir_.Path() / "out.hex", store_);
        EXPECT_EQ(result.status, LoadStatus::RangeFailure) << command;
        EXPECT_EQ(result.message, "Range Error!\n");
        ExpectEmpty();
    }
}

}  // namespace
}  // namespace kestrun
