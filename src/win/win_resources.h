// SPDX-License-Identifier: Apache-2.0
// The program's own resources in the window's language: dialog templates and strings are
// taken from that language's block of the resource script whatever the thread's language,
// icons at the size asked for.
#pragma once

#include <windows.h>

#include <string>

#include "text/strings.h"

namespace kestrun {

class WinResources {
  public:
    // The resources of `module` (nullptr: this program) in `language`.
    WinResources(HMODULE module, Language language);

    // The resource language of `language`: Chinese (neutral sublanguage) or English (United
    // States).
    static LANGID LanguageId(Language language);

    HMODULE Module() const { return module_; }
    // Dialog template `id`; nullptr when the program has none in that language.
    const DLGTEMPLATE* Dialog(int id) const;
    // String `id` of the string table; empty when there is none.
    std::wstring String(int id) const;
    // Icon `id` drawn at `width` x `height` pixels.
    HICON Icon(int id, int width, int height) const;

  private:
    HMODULE module_;
    LANGID language_;
};

}  // namespace kestrun
