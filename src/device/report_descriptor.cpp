// SPDX-License-Identifier: Apache-2.0
#include "device/report_descriptor.h"

#include <algorithm>
#include <array>
#include <map>

namespace kestrun {

namespace {

// Item types and the tags we act on (HID 1.11, section 6.2.2).
constexpr std::uint8_t kTypeMain = 0, kTypeGlobal = 1, kTypeLocal = 2;
constexpr std::uint8_t kMainFeature = 0xB, kMainCollection = 0xA, kMainEndCollection = 0xC;
constexpr std::uint8_t kGlobalReportSize = 0x7, kGlobalReportId = 0x8, kGlobalReportCount = 0x9,
                       kGlobalPush = 0xA, kGlobalPop = 0xB;
// As a short item this prefix would split into size code 2, type 3 and tag 0xF, and type 3 is
// rejected as reserved, so the parser has to compare the whole byte before it splits it.
constexpr std::uint8_t kLongItem = 0xFE;

// Bounds of a sane descriptor, as the systems' HID parsers keep them.
constexpr std::uint32_t kMaxReportSize = 256;        // bits per field
constexpr std::uint32_t kMaxReportCount = 12288;     // fields per main item
constexpr std::uint64_t kMaxReportBits = 16384 * 8;  // a report of at most 16 KiB
constexpr std::size_t kMaxPushDepth = 16;
constexpr std::size_t kMaxCollectionDepth = 64;

// Values that stay in force from one item to the next until replaced. Push and Pop save and
// restore all three together, the report ID included.
struct Globals {
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint8_t report_id = 0;
};

}  // namespace

// The pointer leads into the feature vector, so it holds only while that vector is unchanged. An
// undeclared ID gives nullptr.
const DeclaredReport* DeclaredReports::Feature(std::uint8_t id) const {
    for (const DeclaredReport& r : feature) {
        if (r.id == id) {
            return &r;
        }
    }
    return nullptr;
}

// The size compared here covers the declared fields only; a report ID byte sent ahead of them is
// not counted.
bool DeclaredReports::MayBeChip() const {
    return std::any_of(feature.begin(), feature.end(),
                       [](const DeclaredReport& r) { return r.bytes >= 8; });
}

std::string DeclaredReports::Describe() const {
    if (malformed) {
        return "malformed descriptor";
    }
    if (feature.empty()) {
        return "none";
    }
    std::string text;
    for (const DeclaredReport& r : feature) {
        if (!text.empty()) {
            text += ", ";
        }
        text += "id " + std::to_string(r.id) + ": " + std::to_string(r.bytes) + " bytes";
    }
    return text;
}

// Walks the items once. Any broken rule returns the malformed result, whose feature list is empty,
// so sums gathered up to then are dropped. An empty span is not malformed: it declares no reports.
DeclaredReports ParseReportDescriptor(std::span<const std::uint8_t> d) {
    DeclaredReports malformed;
    malformed.malformed = true;

    // Bits per report ID. Feature items of one ID add up even when other IDs come between them,
    // and the map's order lists the reports by ascending ID.
    std::map<std::uint8_t, std::uint64_t> feature_bits;
    Globals globals;
    std::vector<Globals> stack;
    std::size_t depth = 0;

    for (std::size_t i = 0; i < d.size();) {
        const std::uint8_t prefix = d[i];
        // The length test comes first because it guarantees that the size byte at i + 1 exists
        // before it is read.
        if (prefix == kLongItem) {
            // Long item: data size, tag, data. No long item is defined; skip it whole.
            if (d.size() - i < 3 || d.size() - i - 3 < d[i + 1]) {
                return malformed;
            }
            i += 3 + std::size_t{d[i + 1]};
            continue;
        }
        // Size code 3 means four bytes, not three. Prefix 0x95, for example, splits into size code
        // 1, type 1 and tag 9: a report count with one data byte.
        static constexpr std::array<std::size_t, 4> kDataSize = {0, 1, 2, 4};
        const std::size_t size = kDataSize[prefix & 0x3];
        const std::uint8_t type = (prefix >> 2) & 0x3;
        const std::uint8_t tag = prefix >> 4;
        if (d.size() - i - 1 < size) {
            return malformed;  // the item's data runs past the end
        }
        // Data is little-endian: bytes 00 01 give 256. An item without data has the value 0.
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < size; ++b) {
            value |= std::uint32_t{d[i + 1 + b]} << (8 * b);
        }
        i += 1 + size;

        if (type == kTypeMain) {
            switch (tag) {
                // Size 8 and count 63 add 504 bits. A size or count of zero still creates the map
                // entry, so the report is listed with 0 bytes.
                case kMainFeature: {
                    const std::uint64_t bits =
                        feature_bits[globals.report_id] +
                        std::uint64_t{globals.report_size} * globals.report_count;
                    if (bits > kMaxReportBits) {
                        return malformed;
                    }
                    feature_bits[globals.report_id] = bits;
                    break;
                }
                // Collections are only counted for balance; opening or closing one leaves the
                // globals as they are.
                case kMainCollection:
                    if (++depth > kMaxCollectionDepth) {
                        return malformed;
                    }
                    break;
                case kMainEndCollection:
                    if (depth == 0) {
                        return malformed;
                    }
                    --depth;
                    break;
                default:
                    break;  // input, output and reserved main items declare no feature report
            }
        } else if (type == kTypeGlobal) {
            switch (tag) {
                case kGlobalReportSize:
                    if (value > kMaxReportSize) {
                        return malformed;
                    }
                    globals.report_size = value;
                    break;
                case kGlobalReportCount:
                    if (value > kMaxReportCount) {
                        return malformed;
                    }
                    globals.report_count = value;
                    break;
                // Zero is refused as an explicit ID, so key 0 in the map can only mean fields
                // declared with no report ID in force.
                case kGlobalReportId:
                    if (value == 0 || value > 0xFF) {
                        return malformed;
                    }
                    globals.report_id = static_cast<std::uint8_t>(value);
                    break;
                case kGlobalPush:
                    if (stack.size() == kMaxPushDepth) {
                        return malformed;
                    }
                    stack.push_back(globals);
                    break;
                case kGlobalPop:
                    if (stack.empty()) {
                        return malformed;
                    }
                    globals = stack.back();
                    stack.pop_back();
                    break;
                default:
                    break;  // usage page, logical and physical ranges, units
            }
        } else if (type != kTypeLocal) {
            return malformed;  // reserved item type
        }
    }
    if (depth != 0) {
        return malformed;
    }

    DeclaredReports reports;
    // Bits round up to whole bytes: 9 bits take 2. The limit kept on each sum means at most 16384
    // bytes, so the cast loses nothing.
    for (const auto& [id, bits] : feature_bits) {
        reports.feature.push_back(DeclaredReport{id, static_cast<std::uint32_t>((bits + 7) / 8)});
    }
    return reports;
}

}  // namespace kestrun
