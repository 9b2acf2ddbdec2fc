// SPDX-License-Identifier: Apache-2.0
#include "app/log_pane.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextLayout>
#include <algorithm>
#include <memory>

#include "app/qt_text.h"
#include "app/status_bar.h"

namespace kestrun {

LogPane::LogPane(QWidget* parent) : QTextEdit(parent) {
    save_action_ = new QAction(this);
    save_action_->setObjectName(QStringLiteral("saveLogAction"));
    QScrollBar* bar = verticalScrollBar();
    // The text edit sets the range whenever the text or the pane's size changes: the end of
    // the range then becomes a line start too, and the view stays on one.
    connect(bar, &QScrollBar::rangeChanged, this,
            [this](int, int maximum) { RangeChanged(maximum); });
    connect(bar, &QScrollBar::valueChanged, this, &LogPane::ValueChanged);
}

void LogPane::Append(const std::string& text, Rgb colour, bool scroll) {
    // The log's texts carry CR LF line breaks; the log pane breaks lines at LF.
    QString q = Q(text);
    q.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(ToQColor(colour));
    cursor.insertText(q, format);
    if (scroll) {
        // Bring the last line to the bottom of the pane.
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

LogPane::Line LogPane::LineAt(int y) const {
    const QTextDocument* doc = document();
    const int position = doc->documentLayout()->hitTest(QPointF(0, y + 0.5), Qt::FuzzyHit);
    const QTextBlock block = doc->findBlock(std::max(position, 0));
    const QTextLayout* layout = block.layout();
    Line found;
    if (!layout) {
        return found;
    }
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const qreal top = layout->position().y() + line.y();
        found =
            Line{qRound(top), qRound(top + line.height()), block == doc->firstBlock() && i == 0};
        if (y < found.bottom) {
            break;
        }
    }
    return found;
}

int LogPane::StopAtOrBelow(int value) const {
    if (value <= 0) {
        return value;
    }
    const Line line = LineAt(value);
    return line.first ? 0 : std::min(value, line.top);
}

int LogPane::StopAtOrAbove(int value) const {
    if (value <= 0) {
        return value;
    }
    const Line line = LineAt(value);
    if (!line.first && value <= line.top) {
        return value;
    }
    return std::max(value, line.bottom);
}

void LogPane::RangeChanged(int maximum) {
    if (adjusting_) {
        return;
    }
    adjusting_ = true;
    QScrollBar* bar = verticalScrollBar();
    // The last line then sits on the pane's bottom line, with the gap of less than a line
    // below it.
    const int stop = StopAtOrAbove(maximum);
    if (stop != maximum) {
        bar->setMaximum(stop);
    }
    // New line breaks (another width) move the lines under the view.
    const int value = bar->value();
    const int at_line = StopAtOrBelow(value);
    if (at_line != value) {
        bar->setValue(at_line);
    }
    last_value_ = bar->value();
    adjusting_ = false;
}

void LogPane::ValueChanged(int value) {
    if (adjusting_) {
        return;
    }
    adjusting_ = true;
    QScrollBar* bar = verticalScrollBar();
    // Onwards in the direction of the move, so that a step shorter than a line still moves.
    const int stop = std::min(value >= last_value_ ? StopAtOrAbove(value) : StopAtOrBelow(value),
                              bar->maximum());
    if (stop != value) {
        bar->setValue(stop);
    }
    last_value_ = bar->value();
    adjusting_ = false;
}

void LogPane::contextMenuEvent(QContextMenuEvent* event) {
    const std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
    menu->addSeparator();
    menu->addAction(save_action_);
    menu->exec(event->globalPos());
}

}  // namespace kestrun
