// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: the host side against chips that answer from the input (host_side.h).
#include <cstdio>
#include <cstdlib>

#include "host_side.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kestrun::fuzz::HostSideResult result = kestrun::fuzz::RunHostSide(data, size);
    if (!result.finding.empty()) {
        std::fprintf(stderr, "host side: %s\n", result.finding.c_str());
        std::abort();
    }
    return 0;
}
