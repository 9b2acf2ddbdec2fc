// SPDX-License-Identifier: Apache-2.0
#include "app/status_bar.h"

#include <QLabel>
#include <QProgressBar>

namespace kestrun {

// Builds a status bar from two fixed-width labels and a progress bar that stretches over what is
// left. The setters ignore an index outside the two labels, while the getters use at(), which
// throws for it. PaneRect alone also accepts 2, which has no label and is answered from the
// progress bar.
QColor ToQColor(Rgb colour) {
    return QColor(colour.r, colour.g, colour.b);
}

StatusBar::StatusBar(QWidget* parent, int pane_width, QProgressBar* progress)
    : QStatusBar(parent), progress_(progress) {
    setSizeGripEnabled(true);
    for (std::size_t i = 0; i < panes_.size(); ++i) {
        QLabel* pane = new QLabel(this);
        pane->setObjectName(QStringLiteral("statusPane%1").arg(i));
        pane->setFixedWidth(pane_width);
        pane->setIndent(1);
        // Plain text keeps Qt from taking a text with angle brackets for markup.
        pane->setTextFormat(Qt::PlainText);
        addWidget(pane);
        panes_[i] = pane;
    }
    progress_->setParent(this);
    addWidget(progress_, 1);
    // setParent hides the widget it moves, so it has to be shown again.
    progress_->show();
}

void StatusBar::SetStatusPane(int index, const QString& text, Rgb colour) {
    if (index < 0 || index >= static_cast<int>(panes_.size())) {
        return;
    }
    QLabel* pane = panes_[static_cast<std::size_t>(index)];
    // Changes a copy of the label's palette and sets it back, so its other colours stay as they
    // were.
    QPalette palette = pane->palette();
    palette.setColor(QPalette::WindowText, ToQColor(colour));
    pane->setPalette(palette);
    pane->setText(text);
}

void StatusBar::SetPaneToolTip(int index, const QString& text) {
    if (index < 0 || index >= static_cast<int>(panes_.size())) {
        return;
    }
    panes_[static_cast<std::size_t>(index)]->setToolTip(text);
}

QString StatusBar::PaneText(int index) const {
    return panes_.at(static_cast<std::size_t>(index))->text();
}

QString StatusBar::PaneToolTip(int index) const {
    return panes_.at(static_cast<std::size_t>(index))->toolTip();
}

QColor StatusBar::PaneColour(int index) const {
    return panes_.at(static_cast<std::size_t>(index))->palette().color(QPalette::WindowText);
}

QRect StatusBar::PaneRect(int index) const {
    if (index == 2) {
        return progress_->geometry();
    }
    return panes_.at(static_cast<std::size_t>(index))->geometry();
}

}  // namespace kestrun
