// SPDX-License-Identifier: Apache-2.0
#include "app/dialog_layout.h"

#include <QFontMetrics>

namespace kestrun {

DialogUnits DialogUnitsOf(const QFont& font) {
    // The average width of the Latin letters, rounded as the Windows dialog manager rounds
    // it; a font's declared average width (QFontMetrics::averageCharWidth) comes out a pixel
    // narrower for the usual Linux fonts, which cuts off the longer captions.
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return DialogUnits{(letters / 26 + 1) / 2, metrics.height()};
}

QRect ApplyResizeRule(const QRect& initial, ResizeRule rule, int grow_width, int grow_height) {
    QRect r = initial;
    r.translate(grow_width * rule.MoveX / 100, 0);
    r.setWidth(initial.width() + grow_width * rule.SizeX / 100);
    r.setHeight(initial.height() + grow_height * rule.SizeY / 100);
    return r;
}

}  // namespace kestrun
