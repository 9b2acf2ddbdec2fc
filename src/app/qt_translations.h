// SPDX-License-Identifier: Apache-2.0
// Qt's own texts (file dialog, context menus, message-box buttons) in the window's language.
#pragma once

#include "text/strings.h"

class QTranslator;

namespace kestrun {

// Loads Qt's translations for `language` into `translator` and installs it in the
// application. English needs none (returns true); false when Qt's translation files are not
// there (Qt then keeps its English texts).
bool InstallQtTranslations(Language language, QTranslator& translator);

}  // namespace kestrun
