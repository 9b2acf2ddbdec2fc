// SPDX-License-Identifier: Apache-2.0
#include "session/file_clash.h"

#include <filesystem>
#include <system_error>

#include "text/utf8_path.h"

namespace kestrun {

namespace {

namespace fs = std::filesystem;

// As many links as the system follows in one path (SYMLOOP_MAX on Linux).
constexpr int kMaxLinks = 40;

// Where `path` leads: the file a chain of links that end nowhere points at, its folders
// resolved as far as they exist. Empty when that cannot be told.
fs::path Resolved(fs::path path) {
    std::error_code error;
    for (int i = 0; i < kMaxLinks; ++i) {
        if (!fs::is_symlink(fs::symlink_status(path, error)) || fs::exists(path, error)) {
            break;
        }
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            break;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? fs::path() : resolved;
}

}  // namespace

bool SameFileToBe(const std::string& a, const std::string& b) {
    const fs::path path_a = PathFromUtf8(a);
    const fs::path path_b = PathFromUtf8(b);
    std::error_code error;
    if (fs::equivalent(path_a, path_b, error)) {
        return true;
    }
    const fs::path resolved_a = Resolved(path_a);
    return !resolved_a.empty() && resolved_a == Resolved(path_b);
}

std::string FileClash::Message() const {
    return output.option + ": the " + output.what + " would overwrite the " + other.what +
           " file.\n" + output.path + ": the same file as the " + other.what + " file";
}

std::optional<FileClash> FindFileClash(const std::vector<NamedFile>& inputs,
                                       const std::vector<NamedFile>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (const NamedFile& input : inputs) {
            if (SameFileToBe(outputs[i].path, input.path)) {
                return FileClash{outputs[i], input};
            }
        }
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (SameFileToBe(outputs[i].path, outputs[j].path)) {
                return FileClash{outputs[i], outputs[j]};
            }
        }
    }
    return std::nullopt;
}

}  // namespace kestrun
