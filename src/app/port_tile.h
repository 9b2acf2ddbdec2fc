// SPDX-License-Identifier: Apache-2.0
// A tile of the production view: one USB port, painted in one go (its port, the chip line,
// the state in words and colour, a progress bar, the elapsed time and the port's counters),
// so that a change costs one repaint of the tile alone. It takes the keyboard focus; Enter,
// Space or a click opens the log of its last run.
#pragma once

#include <QWidget>

#include "operator/line_view.h"

namespace kestrun {

class PortTileWidget : public QWidget {
    Q_OBJECT

  public:
    explicit PortTileWidget(QWidget* parent = nullptr);

    // Shows `tile`: repainted once, at the next paint of the window.
    void Show(const PortTile& tile);
    const PortTile& Tile() const { return tile_; }
    // Times the tile has been painted.
    int Paints() const { return paints_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    // The operator asked for the tile's log.
    void Opened();
    // An arrow key (or Home, End): the focus moves by `columns` and `rows` of tiles; Home and
    // End give a large negative or positive row count.
    void Moved(int columns, int rows);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    PortTile tile_;
    int paints_ = 0;
};

}  // namespace kestrun
