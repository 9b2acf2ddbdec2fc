// SPDX-License-Identifier: Apache-2.0
// The files a command reads and writes, and the check that no file it writes is one it reads
// or another one it writes: a trace written over the firmware, or a report appended to the
// updater image, would destroy the very file the run depends on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrun {

// A file named on the command line: the option that names it, what the messages call it and
// its path (UTF-8, as given).
struct NamedFile {
    std::string option;  // "--trace"; empty for a file given without an option (the firmware)
    std::string what;    // "trace", "report", "firmware", "updater image"
    std::string path;
};

// Whether `a` and `b` name the same file, or will once the one missing is created: the same
// device and inode when both exist; otherwise the same path once resolved, where a symbolic
// link that points at nothing stands for the file it points at.
bool SameFileToBe(const std::string& a, const std::string& b);

// An output that is an input or another output.
struct FileClash {
    NamedFile output;
    NamedFile other;

    // "--trace: the trace would overwrite the firmware file.\n<path>: the same file as the
    // firmware file"
    std::string Message() const;
};

// The first output that is one of `inputs` or one of the outputs after it, in order: the
// inputs first, then the later outputs.
std::optional<FileClash> FindFileClash(const std::vector<NamedFile>& inputs,
                                       const std::vector<NamedFile>& outputs);

}  // namespace kestrun
