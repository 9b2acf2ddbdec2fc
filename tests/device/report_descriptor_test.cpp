// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "descriptor_shapes.h"
#include "device/report_descriptor.h"
#include "sim/sim_descriptors.h"

namespace kestrun::testing {
namespace {

using Reports = std::vector<DeclaredReport>;

TEST(ReportDescriptorTest, DeclaresTheFeatureReportsOfEachShape) {
    struct Case {
        const char* name;
        Bytes descriptor;
        Reports feature;
        bool may_be_chip;
    };
    // Each expected pair is a report id and its length in bytes without the id byte; id 0 stands
    // for a descriptor that gives none. In "fields add up", two fields of 4 x 8 bits make 64 bits,
    // or 8 bytes; in "bits round up", 3 x 1 bit takes 1 byte. In "push and pop", id 5 is set after
    // the push and undone by the pop, so the report belongs to id 2. The long item's length byte
    // 0x02 covers the two 0xB1 bytes, which would otherwise read as feature items.
    const Case cases[] = {
        {"keyboard", SimKeyboardDescriptor(), {}, false},
        {"mouse", kMouseDescriptor, {}, false},
        {"security key", kSecurityKeyDescriptor, {}, false},
        {"UPS", kUpsDescriptor, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, false},
        {"vendor device, 64-byte feature", kVendorFeature64Descriptor, {{0, 64}}, true},
        {"chip, firmware mode",
         SimChipDescriptor(SimMode::Firmware, false),
         {{0, 8}, {1, 8}},
         true},
        {"chip, upgrade mode", SimChipDescriptor(SimMode::Upgrade, false), {{0, 8}, {1, 8}}, true},
        {"chip, updater", SimChipDescriptor(SimMode::Updater, false), {{1, 8}, {3, 4095}}, true},
        {"chip taking id 1 only", SimChipDescriptor(SimMode::Upgrade, true), {{1, 8}}, true},
        {"empty", {}, {}, false},
        // Fields of one report add up; bits round up to whole bytes.
        {"fields add up",
         {0x75, 0x08, 0x95, 0x04, 0xB1, 0x02, 0x95, 0x04, 0xB1, 0x02},
         {{0, 8}},
         true},
        {"bits round up", {0x75, 0x01, 0x95, 0x03, 0xB1, 0x02}, {{0, 1}}, false},
        // Push and Pop keep the report id with the other globals.
        {"push and pop",
         {0x75, 0x08, 0x95, 0x08, 0x85, 0x02, 0xA4, 0x85, 0x05, 0xB4, 0xB1, 0x02},
         {{2, 8}},
         true},
        // A long item is skipped whole.
        {"long item",
         {0xFE, 0x02, 0x10, 0xB1, 0xB1, 0x75, 0x08, 0x95, 0x08, 0xB1, 0x02},
         {{0, 8}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeclaredReports reports = ParseReportDescriptor(c.descriptor);
        // Checked by itself because a keyboard's feature list is empty too, just like that of a
        // malformed descriptor.
        EXPECT_FALSE(reports.malformed);
        EXPECT_EQ(reports.feature, c.feature);
        // True does not prove a chip: the 64-byte vendor device passes as well, while one-byte
        // reports do not.
        EXPECT_EQ(reports.MayBeChip(), c.may_be_chip);
    }
}

TEST(ReportDescriptorTest, AMalformedDescriptorDeclaresNothing) {
    const Bytes chip = SimChipDescriptor(SimMode::Firmware, false);
    const Bytes no_end(chip.begin(), chip.end() - 1);  // the collection is never closed
    const Bytes cut(chip.begin(), chip.begin() + 11);  // inside Logical Maximum's two bytes
    // The size 0x01 0x01 is little-endian 257, one bit over the limit. The oversized report is 128
    // bits x 0x3000 = 196608 bytes. The cut long item promises 5 data bytes and has 1.
    const struct {
        const char* name;
        Bytes descriptor;
    } cases[] = {
        {"collection not closed", no_end},
        {"item cut short", cut},
        {"report id 0", {0x85, 0x00, 0x75, 0x08, 0x95, 0x08, 0xB1, 0x02}},
        {"end collection without collection", {0x75, 0x08, 0x95, 0x08, 0xB1, 0x02, 0xC0}},
        {"pop without push", {0xB4, 0x75, 0x08, 0x95, 0x08, 0xB1, 0x02}},
        {"report size over 256 bits", {0x76, 0x01, 0x01, 0x95, 0x01, 0xB1, 0x02}},
        {"report over 16 KiB", {0x75, 0x80, 0x96, 0x00, 0x30, 0xB1, 0x02}},
        {"long item cut short", {0x75, 0x08, 0x95, 0x08, 0xB1, 0x02, 0xFE, 0x05, 0x10, 0x01}},
        {"reserved item type", {0x75, 0x08, 0x95, 0x08, 0xB1, 0x02, 0x0C}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DeclaredReports reports = ParseReportDescriptor(c.descriptor);
        EXPECT_TRUE(reports.malformed);
        // Some cases, such as the reserved item type, complete a valid 8-byte report before the
        // fault, so reports already gathered must be dropped.
        EXPECT_TRUE(reports.feature.empty());
        EXPECT_FALSE(reports.MayBeChip());
    }
    // No proper prefix of a chip's descriptor passes for a chip, and none is read past its end
    // (the address sanitizer watches).
    for (std::size_t n = 0; n < chip.size(); ++n) {
        EXPECT_TRUE(ParseReportDescriptor(std::span(chip).first(n)).feature.empty()) << n;
    }
}

}  // namespace
}  // namespace kestrun::testing
