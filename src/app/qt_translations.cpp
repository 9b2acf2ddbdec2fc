// SPDX-License-Identifier: Apache-2.0
#include "app/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace kestrun {

// Loads the qtbase catalogue for Simplified Chinese from Qt's own translations directory and
// installs it once the load has succeeded; the application keeps just a pointer to `translator`,
// so the caller must keep it alive.
bool InstallQtTranslations(Language language, QTranslator& translator) {
    if (language != Language::Chinese) {
        return true;
    }
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    if (!translator.load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    QCoreApplication::installTranslator(&translator);
    return true;
}

}  // namespace kestrun
