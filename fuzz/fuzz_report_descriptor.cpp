// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the report-descriptor parser.
//
// Besides the sanitizers (no read past the end of the descriptor), it checks what must hold
// for every input:
//  - a malformed descriptor declares nothing;
//  - the feature reports come in ascending report id, each id once, none above 16 KiB;
//  - parsing is a function of the bytes alone: a copy parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/report_descriptor.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that a read past the end is caught.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const kestrun::DeclaredReports reports = kestrun::ParseReportDescriptor(bytes);
    Check(!reports.malformed || reports.feature.empty());
    for (std::size_t i = 0; i < reports.feature.size(); ++i) {
        Check(reports.feature[i].bytes <= 16384);
        Check(i == 0 || reports.feature[i - 1].id < reports.feature[i].id);
    }
    Check(kestrun::ParseReportDescriptor(std::vector<std::uint8_t>(bytes)) == reports);
    return 0;
}
