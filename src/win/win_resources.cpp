// SPDX-License-Identifier: Apache-2.0
#include "win/win_resources.h"

namespace kestrun {

// Looks dialog templates and strings up by module, id and the one language fixed at construction,
// through the same chain of find, load and lock; a failure at any step ends in nullptr or an empty
// string. Icon leaves the language to LoadImageW.
WinResources::WinResources(HMODULE module, Language language)
    : module_(module != nullptr ? module : GetModuleHandleW(nullptr)),
      language_(LanguageId(language)) {}

LANGID WinResources::LanguageId(Language language) {
    return language == Language::Chinese ? MAKELANGID(LANG_CHINESE, SUBLANG_NEUTRAL)
                                         : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

const DLGTEMPLATE* WinResources::Dialog(int id) const {
    HRSRC found = FindResourceExW(module_, RT_DIALOG, MAKEINTRESOURCEW(id), language_);
    HGLOBAL loaded = found != nullptr ? LoadResource(module_, found) : nullptr;
    return loaded != nullptr ? static_cast<const DLGTEMPLATE*>(LockResource(loaded)) : nullptr;
}

std::wstring WinResources::String(int id) const {
    // Strings come in blocks of 16 per resource: block id / 16 + 1, each string counted.
    HRSRC found = FindResourceExW(module_, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language_);
    HGLOBAL loaded = found != nullptr ? LoadResource(module_, found) : nullptr;
    const auto* at =
        loaded != nullptr ? static_cast<const wchar_t*>(LockResource(loaded)) : nullptr;
    if (at == nullptr) {
        return {};
    }
    // A string is a length word followed by that many characters, without a terminator, so one
    // step is 1 + length. Id 35 lies in block 35 / 16 + 1 = 3 and is reached after 35 % 16 = 3
    // steps.
    for (int i = 0; i < id % 16; ++i) {
        at += 1 + *at;
    }
    return std::wstring(at + 1, *at);
}

HICON WinResources::Icon(int id, int width, int height) const {
    return static_cast<HICON>(
        LoadImageW(module_, MAKEINTRESOURCEW(id), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
}

}  // namespace kestrun
