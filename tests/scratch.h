// SPDX-License-Identifier: Apache-2.0
// A fresh, uniquely named directory under the system's temporary directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kestrun::testing {

// Empty when no directory could be made.
inline std::filesystem::path MakeScratchDir(const std::string& prefix) {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          (prefix + "-" + std::to_string(random() % 1000000000u));
        std::error_code error;
        if (std::filesystem::create_directory(dir, error)) {
            return dir;
        }
    }
    return {};
#else
    std::string pattern = std::filesystem::temp_directory_path() / (prefix + "-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
#endif
}

}  // namespace kestrun::testing
