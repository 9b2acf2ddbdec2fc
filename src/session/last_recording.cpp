// SPDX-License-Identifier: Apache-2.0
#include "session/last_recording.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "text/utf8_path.h"

namespace kestrun {

namespace {

// The folder of the note: the user's state folder's "kestrun".
std::optional<std::filesystem::path> NoteFolder() {
#ifdef _WIN32
    const char* base = std::getenv("LOCALAPPDATA");
    if (base == nullptr || *base == '\0') {
        return std::nullopt;
    }
    return PathFromUtf8(base) / "kestrun";
#else
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::filesystem::path(state) / "kestrun";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".local" / "state" / "kestrun";
#endif
}

}  // namespace

void RememberRecording(const std::string& file) {
    const std::optional<std::filesystem::path> folder = NoteFolder();
    std::error_code ec;
    if (!folder || (std::filesystem::create_directories(*folder, ec), ec)) {
        return;  // bug-report then finds no recording: nothing else depends on the note
    }
    const std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(file), ec);
    std::ofstream note(*folder / "last-recording", std::ios::binary | std::ios::trunc);
    note << PathToUtf8(ec ? PathFromUtf8(file) : absolute) << "\n";
}

std::optional<std::string> LastRecording() {
    const std::optional<std::filesystem::path> folder = NoteFolder();
    if (!folder) {
        return std::nullopt;
    }
    std::ifstream note(*folder / "last-recording", std::ios::binary);
    std::string file;
    if (!std::getline(note, file) || file.empty()) {
        return std::nullopt;
    }
    return file;
}

}  // namespace kestrun
