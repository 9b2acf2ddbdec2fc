// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdlib>

namespace kestrun::testing {

// Sets a variable of this process's environment, or removes it when `value` is null. (On
// Windows an empty value removes it as well.) Not safe while other threads read the
// environment.
inline void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

}  // namespace kestrun::testing
