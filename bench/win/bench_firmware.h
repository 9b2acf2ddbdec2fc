// SPDX-License-Identifier: Apache-2.0
// The firmware of the Windows production view's figures: a 512 KiB .bin of random bytes (the
// same bytes every time) in the temporary folder, as the other figures of the line use.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kestrun {

// Writes the file, named after `name` and this process; its path.
inline std::filesystem::path WriteBenchFirmware(const std::wstring& name) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        (name + L"-" + std::to_wstring(GetCurrentProcessId()) + L".bin");
    std::vector<char> bytes(512 * 1024);
    std::mt19937 random(7);
    for (char& b : bytes) {
        b = static_cast<char>(random());
    }
    std::ofstream(file, std::ios::binary).write(bytes.data(), bytes.size());
    return file;
}

}  // namespace kestrun
