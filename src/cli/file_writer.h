// SPDX-License-Identifier: Apache-2.0
// Writing a file that the command makes (convert's image, a job) so that it is either complete
// or as it was.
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

// Writes the file `path` (UTF-8) with `write` so that the file is either complete or as it
// was. On Windows it is written beside the target under a temporary name, flushed to the disk
// and moved over the target once complete. Elsewhere a regular file (or a new one) is written
// beside the target under a temporary name and renamed over it once complete, with the
// target's permissions (a new file's follow the umask); a device or a FIFO (/dev/stdout, a
// pipe) is written in place. On failure the temporary file is removed and the reason returned.
std::optional<std::string> WriteImageFile(const std::string& path, const ContentWriter& write);

}  // namespace kestrun::cli
