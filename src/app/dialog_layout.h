// SPDX-License-Identifier: Apache-2.0
// Dialog units and the resize rules of the main window's controls.
#pragma once

#include <QFont>
#include <QRect>

namespace kestrun {

// Dialog units of a font: a horizontal unit is a quarter of the font's average character
// width (the average over the 52 Latin letters), a vertical unit an eighth of its height.
struct DialogUnits {
    int AverageWidth = 4;
    int Height = 8;

    int X(int units) const { return (units * AverageWidth + 2) / 4; }
    int Y(int units) const { return (units * Height + 4) / 8; }
    QRect ToPixels(int x, int y, int width, int height) const {
        return QRect(X(x), Y(y), X(width), Y(height));
    }
};

DialogUnits DialogUnitsOf(const QFont& font);

// How a control follows the window's size, as percentages of the growth of the client area
// since its initial size (the vertical position never changes).
struct ResizeRule {
    int MoveX = 0;
    int SizeX = 0;
    int SizeY = 0;
};

// Where a control placed at `initial` goes when the client area has grown by `grow_width` x
// `grow_height` pixels.
QRect ApplyResizeRule(const QRect& initial, ResizeRule rule, int grow_width, int grow_height);

}  // namespace kestrun
