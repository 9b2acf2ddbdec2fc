// SPDX-License-Identifier: Apache-2.0
// Text that may not be UTF-8 (a file name from another system's code page), made safe for
// places that take UTF-8 only, such as JSON.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kestrun {

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when it
// does not start with one (a stray byte, an overlong form, a surrogate, past U+10FFFF).
inline std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < text.size() && (byte(i) & 0xC0) == 0x80;
    };
    if (text.empty()) {
        return 0;
    }
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!continuation(1) || !continuation(2)) {
            return 0;
        }
        const unsigned char b1 = byte(1);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) {
            return 0;  // overlong, or a surrogate
        }
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) {
            return 0;
        }
        const unsigned char b1 = byte(1);
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) {
            return 0;  // overlong, or past U+10FFFF
        }
        return 4;
    }
    return 0;
}

inline bool IsUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = Utf8SequenceLength(text);
        if (n == 0) {
            return false;
        }
        text.remove_prefix(n);
    }
    return true;
}

// `text` when it is UTF-8. Otherwise every byte that is not part of a well-formed sequence is
// written as \xHH (two uppercase hex digits) and every backslash as \\, so that the bytes can
// be recovered; `escaped` tells which of the two it is.
inline std::string EscapedUtf8(std::string_view text, bool& escaped) {
    escaped = !IsUtf8(text);
    if (!escaped) {
        return std::string(text);
    }
    std::string out;
    while (!text.empty()) {
        const std::size_t n = Utf8SequenceLength(text);
        if (n == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[0]));
            out += hex;
            text.remove_prefix(1);
        } else if (text[0] == '\\') {
            out += "\\\\";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace kestrun
