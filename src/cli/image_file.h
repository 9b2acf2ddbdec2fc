// SPDX-License-Identifier: Apache-2.0
// Writing a file whole or not at all: what `convert` writes its image with, and `read` and
// `flash --backup` what they read back from a chip.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kestrun::cli {

// Takes the next bytes of the file being written; false on failure (the writer keeps the
// reason).
using ByteSink = std::function<bool(std::span<const std::uint8_t>)>;

// Writes the whole content through the sink it is given; false on failure.
using ContentWriter = std::function<bool(const ByteSink&)>;

// Writes the file `path` with `write` so that the file is either complete or as it was: a
// regular file (or a new one) is written beside the target under a temporary name and moved
// over it once complete; a device or a FIFO is written in place. On failure returns the
// reason.
std::optional<std::string> WriteImageFile(const std::string& path, const ContentWriter& write);

}  // namespace kestrun::cli
