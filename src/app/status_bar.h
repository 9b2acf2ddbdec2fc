// SPDX-License-Identifier: Apache-2.0
// The window's status bar: pane 0 (whether chips are listed), pane 1 (the elapsed time), each
// with its own text colour, and pane 2, covered by the progress bar.
#pragma once

#include <QColor>
#include <QStatusBar>
#include <QString>
#include <array>

#include "upgrade/upgrade_view.h"

class QLabel;
class QProgressBar;

namespace kestrun {

QColor ToQColor(Rgb colour);

class StatusBar : public QStatusBar {
    Q_OBJECT

  public:
    // Panes 0 and 1 are `pane_width` pixels wide; `progress` becomes a child of the bar and
    // covers pane 2, which takes the rest of the width.
    StatusBar(QWidget* parent, int pane_width, QProgressBar* progress);

    // Shows `text` in pane `index` (0 or 1) in `colour`.
    void SetStatusPane(int index, const QString& text, Rgb colour);

    // The text shown when the pointer rests on pane `index` (0 or 1); empty for none.
    void SetPaneToolTip(int index, const QString& text);

    QString PaneText(int index) const;
    QString PaneToolTip(int index) const;
    QColor PaneColour(int index) const;
    // The rectangle of a pane in the bar's coordinates.
    QRect PaneRect(int index) const;

  private:
    std::array<QLabel*, 2> panes_{};
    QProgressBar* progress_;
};

}  // namespace kestrun
