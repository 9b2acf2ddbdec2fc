// SPDX-License-Identifier: Apache-2.0
// Outcome of loading a firmware file, shared by the file loader and the Intel HEX reader.
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

enum class LoadStatus {
    Ok,
    OpenFailure,   // the file cannot be opened or read
    RangeFailure,  // .hex: the data lies outside the bounds of its form
    TypeFailure,   // the extension is neither "bin" nor "hex"
    FormatError,   // .hex: a malformed record (the message names the line)
    TooLarge,      // .bin: larger than the image buffer
};

struct LoadResult {
    LoadStatus status = LoadStatus::Ok;
    std::string message;  // empty for Ok; shown to the user as it is otherwise
    // The open failure: why the file could not be opened or read, in the system's words
    // ("No such file or directory"); empty otherwise.
    std::string reason;
};

// The fixed English texts of the three classic failures (not translated).
inline constexpr std::string_view kOpenFailureText = "Open firmware failed!\n";
inline constexpr std::string_view kRangeFailureText = "Range Error!\n";
inline constexpr std::string_view kTypeFailureText = "Wrong firmware type!\n";

}  // namespace kestrun
