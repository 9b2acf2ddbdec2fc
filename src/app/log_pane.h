// SPDX-License-Identifier: Apache-2.0
// The window's log pane: read-only rich text that scrolls by whole lines, so that its first
// visible line is never cut, and whose context menu can save the log.
#pragma once

#include <QTextEdit>
#include <string>

#include "upgrade/upgrade_view.h"

namespace kestrun {

class LogPane : public QTextEdit {
    Q_OBJECT

  public:
    explicit LogPane(QWidget* parent = nullptr);

    // Adds text (UTF-8, with CR LF line breaks) at the end in a colour; with `scroll` the last
    // line comes into view at the bottom of the pane.
    void Append(const std::string& text, Rgb colour, bool scroll);

    // The entry of the context menu that saves the log (its text is set by the window).
    QAction* SaveAction() const { return save_action_; }

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    // A laid-out line of the document: its top and bottom, in document pixels.
    struct Line {
        int top = 0;
        int bottom = 0;
        bool first = false;  // the document's first line: the pane's top is its stop
    };
    // The line at document height `y` (the nearest one in the margins).
    Line LineAt(int y) const;
    // The nearest scroll position at or below (down: at or above) `value` that puts the start
    // of a line at the top of the pane.
    int StopAtOrBelow(int value) const;
    int StopAtOrAbove(int value) const;
    void RangeChanged(int maximum);
    void ValueChanged(int value);

    QAction* save_action_ = nullptr;
    int last_value_ = 0;
    bool adjusting_ = false;
};

}  // namespace kestrun
