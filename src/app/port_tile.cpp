// SPDX-License-Identifier: Apache-2.0
#include "app/port_tile.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>

#include "app/qt_text.h"
#include "app/status_bar.h"

namespace kestrun {

namespace {
// The tile's ground: a light tint of the state's colour, seen from across the bench.
QColor Ground(PortState state) {
    // States without a case here, Running among them, stay white.
    switch (state) {
        case PortState::Passed:
            return QColor(214, 240, 214);
        case PortState::Failed:
            return QColor(250, 218, 210);
        case PortState::InUse:
            return QColor(232, 232, 232);
        default:
            return Qt::white;
    }
}
}  // namespace

PortTileWidget::PortTileWidget(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    // Qt then doesn't clear the tile before a paint, so paintEvent must cover the whole rect
    // itself; its fillRect does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PortTileWidget::Show(const PortTile& tile) {
    tile_ = tile;
    // The tile's texts are only painted, so a screen reader gets them from the accessible name and
    // description, renewed with each new tile.
    setAccessibleName(Q(FilledText(StringId::PortTileName, CurrentLanguage(), {tile.port})));
    QString description = Q(PortStateText(tile));
    if (!tile.chip.empty()) {
        description += QStringLiteral(", ") + Q(tile.chip);
    }
    setAccessibleDescription(description);
    // Only schedules a paint, so several calls before it cost one repaint, which shows the last
    // tile.
    update();
}

QSize PortTileWidget::sizeHint() const {
    const QFontMetrics metrics(font());
    QFont big = font();
    // The same factor as the state line in paintEvent; change both together, or the height
    // reserved here no longer fits.
    big.setPointSizeF(big.pointSizeF() * 1.4);
    const QFontMetrics big_metrics(big);
    // Room for the longest counters and the chip line of a large flash, in this language.
    const QString counts = Q(CountsText(LineCounts{9999, 999}) + "    " +
                             FilledText(StringId::UnitsPerHour, CurrentLanguage(), {"9999"}));
    const QString chip =
        Q(std::string(Text(StringId::Device)) + "01 - Flash：256.0 MB   ") + Q(ElapsedText(5999));
    const int width = std::max(metrics.horizontalAdvance(counts), metrics.horizontalAdvance(chip));
    // Four plain lines (port, chip, bar, counters) and the large state line. The 32 is the top
    // margin of 8, the gaps 2 + 4 + 4 + 4, and 10 left below.
    const int height = metrics.height() * 4 + big_metrics.height() + 32;
    return {width + 16, height};
}

QSize PortTileWidget::minimumSizeHint() const {
    // Narrower, the texts are cut short at their ends.
    const QSize hint = sizeHint();
    return {hint.width() * 2 / 3, hint.height()};
}

void PortTileWidget::paintEvent(QPaintEvent* event) {
    (void)event;
    ++paints_;
    QPainter painter(this);
    // drawRect's outline reaches one pixel past its rect, and the focus pen is 3 wide. In a tile
    // 100 wide the outline is centred on 1 and 98, so the thick pen covers 0 to 2 and 97 to 99,
    // just inside.
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    painter.fillRect(rect(), Ground(tile_.state));
    const QColor colour = ToQColor(PortStateColour(tile_.state));
    painter.setPen(QPen(tile_.state == PortState::Passed || tile_.state == PortState::Failed
                            ? colour
                            : QColor(160, 160, 160),
                        hasFocus() ? 3 : 1));
    painter.drawRect(frame.adjusted(1, 1, -1, -1));

    const QFontMetrics metrics(font());
    const int margin = 8;
    const int line = metrics.height();
    // The row moves down the tile: each step shifts it by the height just drawn plus a gap, so the
    // order of the blocks below matters.
    QRect row(margin, margin, width() - 2 * margin, line);

    // The port, and the elapsed time of the run.
    QFont bold = font();
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(Qt::black);
    painter.drawText(row, Qt::AlignLeft | Qt::AlignVCenter,
                     Q(FilledText(StringId::PortTileName, CurrentLanguage(), {tile_.port})));
    painter.setFont(font());
    // A running tile shows its time from zero on; in other states a zero time is left out.
    if (tile_.state == PortState::Running || tile_.seconds > 0) {
        painter.drawText(row, Qt::AlignRight | Qt::AlignVCenter, Q(ElapsedText(tile_.seconds)));
    }
    row.translate(0, line + 2);
    painter.drawText(row, Qt::AlignLeft | Qt::AlignVCenter, Q(tile_.chip));

    // The state, large, in its colour.
    QFont big = bold;
    big.setPointSizeF(font().pointSizeF() * 1.4);
    const QFontMetrics big_metrics(big);
    row.translate(0, line + 4);
    row.setHeight(big_metrics.height());
    painter.setFont(big);
    painter.setPen(colour);
    painter.drawText(row, Qt::AlignLeft | Qt::AlignVCenter,
                     big_metrics.elidedText(Q(PortStateText(tile_)), Qt::ElideRight, row.width()));
    painter.setFont(font());

    // The progress bar, as the style draws one.
    row.translate(0, row.height() + 4);
    // Back to a plain line only after the move above, which needs the taller height of the state
    // line.
    row.setHeight(line);
    QStyleOptionProgressBar bar;
    bar.initFrom(this);
    // Set after initFrom, which makes the rect the whole tile.
    bar.rect = row;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = tile_.percent;
    // Added with |= to keep the flags that initFrom took from the widget, such as enabled.
    bar.state |= QStyle::State_Horizontal;
    style()->drawControl(QStyle::CE_ProgressBar, &bar, &painter, this);

    // The counters, and the units per hour at the right.
    row.translate(0, line + 4);
    painter.setPen(Qt::black);
    const QString rate = Q(FilledText(StringId::UnitsPerHour, CurrentLanguage(),
                                      {std::to_string(std::lround(tile_.units_per_hour))}));
    painter.drawText(row, Qt::AlignRight | Qt::AlignVCenter, rate);
    // The counters get what the rate leaves: in a row 284 wide with a rate of 80, 284 - 80 - 8 =
    // 196, and longer text ends in an ellipsis.
    painter.drawText(row.adjusted(0, 0, -metrics.horizontalAdvance(rate) - margin, 0),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(Q(CountsText(tile_.counts)), Qt::ElideRight,
                                        row.width() - metrics.horizontalAdvance(rate) - margin));
}

void PortTileWidget::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();  // the focus shows as a thicker frame
}

void PortTileWidget::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void PortTileWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Focus first, so that a slot called by Opened() can still move it elsewhere.
        setFocus(Qt::MouseFocusReason);
        emit Opened();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PortTileWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // Returning without the base class leaves the key accepted, so the parent doesn't act
            // on it too.
            emit Opened();
            return;
        case Qt::Key_Left:
            emit Moved(-1, 0);
            return;
        case Qt::Key_Right:
            emit Moved(1, 0);
            return;
        case Qt::Key_Up:
            emit Moved(0, -1);
            return;
        case Qt::Key_Down:
            emit Moved(0, 1);
            return;
        case Qt::Key_Home:
            // The tile doesn't know its place among the others, so it sends a step beyond any real
            // row count and leaves the limiting to the receiver.
            emit Moved(0, -1000000);
            return;
        case Qt::Key_End:
            emit Moved(0, 1000000);
            return;
        default:
            // The base class ignores the key, which passes it on to the parent.
            QWidget::keyPressEvent(event);
    }
}

}  // namespace kestrun
