// SPDX-License-Identifier: Apache-2.0
#include "app/line_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/log_pane.h"
#include "app/message_box.h"
#include "app/port_tile.h"
#include "app/qt_text.h"
#include "app/status_bar.h"
#include "text/strings.h"

namespace kestrun {

namespace {
// Tiles per row.
constexpr int kColumns = 4;
// The failure sound: beeps this far apart, distinct from the single beep of a success.
constexpr int kFailureBeeps = 3;
constexpr int kFailureBeepGap = 150;  // ms
}  // namespace

// The view methods further down use the labels, buttons, grid and timer without a null check,
// while operator_ already holds *this from the initializer list. Every widget therefore has to
// exist before OnStartUp is called at the end; new ones belong above that call.
LineWindow::LineWindow(HidBus& bus, Clock& clock, const UpdaterImage& updater,
                       LineSettings settings, const std::optional<std::string>& firmware,
                       bool start)
    : QDialog(nullptr), operator_(bus, clock, updater, *this, std::move(settings)) {
    setObjectName(QStringLiteral("lineWindow"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Q(Text(StringId::LineTitle)));
    setWindowIcon(QIcon(QStringLiteral(":/icons/kestrun.png")));
    QFont dialog_font = QApplication::font();
    dialog_font.setPointSize(10);
    setFont(dialog_font);

    auto* layout = new QVBoxLayout(this);

    // The header: the job or firmware, its hash, the totals.
    auto* header = new QHBoxLayout;
    auto* facts = new QVBoxLayout;
    // The labels and buttons are made without a parent. Adding their layouts to the window's
    // layout makes the window their parent, and with that their owner.
    title_ = new QLabel;
    title_->setObjectName(QStringLiteral("lineTitle"));
    QFont title_font = font();
    title_font.setPointSizeF(font().pointSizeF() * 1.5);
    title_font.setBold(true);
    title_->setFont(title_font);
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    hash_ = new QLabel;
    hash_->setObjectName(QStringLiteral("lineHash"));
    hash_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    facts->addWidget(title_);
    facts->addWidget(hash_);
    header->addLayout(facts, 1);
    auto* counts = new QVBoxLayout;
    totals_ = new QLabel;
    totals_->setObjectName(QStringLiteral("lineTotals"));
    QFont totals_font = font();
    totals_font.setBold(true);
    totals_->setFont(totals_font);
    today_ = new QLabel;
    today_->setObjectName(QStringLiteral("lineToday"));
    today_->hide();
    counts->addWidget(totals_);
    counts->addWidget(today_);
    header->addLayout(counts);
    layout->addLayout(header);

    // The controls, in the order Tab visits them.
    auto* controls = new QHBoxLayout;
    select_firmware_ = new QPushButton(Q(Text(StringId::SelectFirmware)));
    select_firmware_->setObjectName(QStringLiteral("selectFirmwareButton"));
    connect(select_firmware_, &QPushButton::clicked, this, &LineWindow::SelectFirmware);
    start_ = new QPushButton(Q(Text(StringId::LineStart)));
    start_->setObjectName(QStringLiteral("startButton"));
    connect(start_, &QPushButton::clicked, this, [this] { operator_.OnStart(); });
    stop_ = new QPushButton(Q(Text(StringId::LineStop)));
    stop_->setObjectName(QStringLiteral("stopButton"));
    connect(stop_, &QPushButton::clicked, this, [this] { operator_.OnStop(); });
    for (QPushButton* button : {select_firmware_, start_, stop_}) {
        // A push button in a QDialog is auto-default unless told otherwise, and would then react
        // to Enter while it has the focus.
        button->setAutoDefault(false);
    }
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("lineStatus"));
    controls->addWidget(select_firmware_);
    controls->addWidget(start_);
    controls->addWidget(stop_);
    controls->addWidget(status_, 1);
    layout->addLayout(controls);
    notice_ = new QLabel;
    notice_->setObjectName(QStringLiteral("lineNotice"));
    notice_->setWordWrap(true);
    QPalette red = notice_->palette();
    red.setColor(QPalette::WindowText, ToQColor(kFailureRed));
    notice_->setPalette(red);
    notice_->hide();
    layout->addWidget(notice_);
    // F5 starts, Shift+F5 stops, whatever has the focus.
    auto* start_key = new QShortcut(QKeySequence(Qt::Key_F5), this);
    // The shortcuts call operator_ directly and do not look at the buttons, so OnStart and OnStop
    // can arrive while the matching button is disabled.
    connect(start_key, &QShortcut::activated, this, [this] { operator_.OnStart(); });
    auto* stop_key = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F5), this);
    connect(stop_key, &QShortcut::activated, this, [this] { operator_.OnStop(); });

    // The tiles.
    auto* area = new QScrollArea;
    area->setObjectName(QStringLiteral("tileArea"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* board = new QWidget;
    board->setObjectName(QStringLiteral("tileBoard"));
    grid_ = new QGridLayout(board);
    // Keeps a few rows of tiles together at the top instead of spreading them over the height of
    // the area.
    grid_->setAlignment(Qt::AlignTop);
    area->setWidget(board);
    layout->addWidget(area, 1);

    refresh_ = new QTimer(this);
    // The timer stays idle until StartRefresh gives it a period.
    connect(refresh_, &QTimer::timeout, this, [this] { operator_.OnRefresh(); });

    // Room for a row of tiles and three rows below the header.
    const QSize tile = PortTileWidget().sizeHint();
    // A temporary tile supplies the size. With a hint of 200 x 80 the window opens at 4 * 216 +
    // 100 = 964 by 3 * 92 + 150 = 426 pixels.
    resize(kColumns * (tile.width() + 16) + 100, 3 * (tile.height() + 12) + 150);
    operator_.OnStartUp(firmware);
    if (start) {
        // After the firmware's load, which OnStartUp posted.
        Post([this] { operator_.OnStart(); });
    }
    start_->setFocus();
}

LineWindow::~LineWindow() = default;

// With a sink set, OfferClose hands over its text and opens no box, so no answer reaches
// OnCloseOffer that way.
void LineWindow::SetMessageSink(std::function<void(const QString&)> sink) {
    message_sink_ = std::move(sink);
}

// May be called from another thread: the text is copied into a task that runs on the window's
// thread. A new notice replaces the one before, and the label stays visible from the first one on.
void LineWindow::Notice(const std::string& text) {
    Post([this, text] {
        // The table's line breaks are CR LF; a label breaks at LF alone, and a last one opens
        // no line.
        QString shown = Q(text);
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        while (shown.endsWith(QLatin1Char('\n'))) {
            shown.chop(1);
        }
        notice_->setText(shown);
        notice_->show();
    });
}

// The operator is asked before the chooser opens and told only when a path was picked; cancelling
// gives an empty path and leaves the firmware as it is. Posted tasks can still run while the
// chooser is open.
void LineWindow::SelectFirmware() {
    if (!operator_.OnSelectFirmware()) {
        return;  // a job fixes the firmware, or the line runs
    }
    const QString path =
        QFileDialog::getOpenFileName(this, Q(Text(StringId::SelectFirmwarePrompt)), QString(),
                                     QStringLiteral("Firmware (*.bin *.hex)"));
    if (!path.isEmpty()) {
        operator_.OnFirmwareChosen(path.toStdString());
    }
}

void LineWindow::keyPressEvent(QKeyEvent* event) {
    // Enter opens a tile's log (the tile takes it); it never closes the window. Escape asks
    // the window to close, as the close box does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        return;
    }
    QDialog::keyPressEvent(event);
}

// Escape and the close box both arrive here through QDialog::reject(), so this is the one place
// where closing can be refused. Close() sets closing_ first and so skips the question.
void LineWindow::done(int result) {
    if (!closing_ && !operator_.OnCloseRequest()) {
        return;  // closed once the runs under way have ended
    }
    if (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
    }
    // Open boxes are rejected before the window goes. This also ends a nested event loop such as
    // the file chooser's, which then returns an empty path.
    for (QDialog* box : findChildren<QDialog*>()) {
        if (box->isVisible()) {
            box->done(QDialog::Rejected);
        }
    }
    QDialog::done(result);
}

// Moves in reading order and stops at the ends. With 10 tiles, one row down from tile 5 is tile 9,
// and from tile 8 it is 12, clamped to 9. A step right from tile 3 lands on tile 4, the start of
// the next row. The signed arithmetic lets a move above the first row go negative and clamp to 0
// instead of wrapping.
void LineWindow::MoveFocus(std::size_t from, int columns, int rows) {
    if (tiles_.empty()) {
        return;
    }
    const long long last = static_cast<long long>(tiles_.size()) - 1;
    const long long to =
        std::clamp(static_cast<long long>(from) + columns + static_cast<long long>(rows) * kColumns,
                   0LL, last);
    tiles_[static_cast<std::size_t>(to)]->setFocus(Qt::TabFocusReason);
}

QDialog* LineWindow::OpenLog(std::size_t index) {
    if (index >= tiles_.size()) {
        return nullptr;
    }
    // One log window serves all tiles. It is made on first use and only hidden when closed, so
    // later calls reuse it.
    if (!log_window_) {
        log_window_ = new QDialog(this);
        log_window_->setObjectName(QStringLiteral("portLogWindow"));
        auto* layout = new QVBoxLayout(log_window_);
        log_pane_ = new LogPane;
        log_pane_->setObjectName(QStringLiteral("portLog"));
        log_pane_->setReadOnly(true);
        layout->addWidget(log_pane_);
        log_window_->resize(640, 360);
    }
    log_index_ = index;
    // The remembered lines and the pane are emptied together. Otherwise FillLog would compare this
    // port's log with the lines of the port shown before.
    log_shown_.clear();
    log_pane_->clear();
    const std::string title =
        FilledText(StringId::PortLogTitle, CurrentLanguage(), {tiles_[index]->Tile().port});
    log_window_->setWindowTitle(Q(title));
    log_pane_->setAccessibleName(Q(title));
    FillLog(index);
    log_window_->show();
    log_window_->raise();
    return log_window_;
}

// log_shown_ mirrors what the pane holds, so an update adds only the difference. The last shown
// line is left out of the comparison, because it may have grown since.
void LineWindow::FillLog(std::size_t index) {
    std::vector<LogLine> log = operator_.LogOf(index);
    if (log == log_shown_) {
        return;
    }
    // The run goes on: what is new is added; a new run begins the log again.
    const bool goes_on = log.size() >= log_shown_.size() &&
                         std::equal(log_shown_.begin(),
                                    log_shown_.end() - (log_shown_.empty() ? 0 : 1), log.begin());
    std::size_t from = 0;
    if (goes_on && !log_shown_.empty()) {
        from = log_shown_.size() - 1;
        const std::string& shown = log_shown_.back().text;
        if (log[from].text.starts_with(shown) && log[from].colour == log_shown_.back().colour) {
            // Only the tail of a grown line is added. If "A", "Er" is shown and the log is now
            // "A", "Erase", "B", then from is 1, "ase" is appended here and the loop below goes on
            // with "B".
            log_pane_->Append(log[from].text.substr(shown.size()), log[from].colour, true);
            ++from;
        } else {
            log_pane_->clear();
            from = 0;
        }
    } else {
        log_pane_->clear();
    }
    for (std::size_t i = from; i < log.size(); ++i) {
        log_pane_->Append(log[i].text, log[i].colour, true);
    }
    log_shown_ = std::move(log);
}

// ---- LineView ----

void LineWindow::Post(std::function<void()> task) {
    // Queued even when called on the window's own thread: the task runs after the current handler
    // has returned, in the order of posting. Tasks still waiting when the window is destroyed are
    // dropped.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// Changes the widgets directly, unlike Notice, so it has to run on the window's thread; the same
// holds for the other setters below.
void LineWindow::SetHeader(const LineHeader& header) {
    if (header.title.empty()) {
        title_->setText(Q(Text(StringId::SelectFirmwarePrompt)));
    } else {
        title_->setText(
            Q(FilledText(header.job ? StringId::LineHeaderJob : StringId::LineHeaderFirmware,
                         CurrentLanguage(), {header.title})));
    }
    hash_->setText(header.hash.empty()
                       ? QString()
                       : Q(FilledText(StringId::LineHeaderHash, CurrentLanguage(), {header.hash})));
    totals_->setText(Q(FilledText(StringId::LineHeaderTotal, CurrentLanguage(),
                                  {CountsText(header.total, header.units_per_hour)})));
    today_->setVisible(header.today.has_value());
    if (header.today) {
        today_->setText(Q(
            FilledText(StringId::LineHeaderToday, CurrentLanguage(), {CountsText(*header.today)})));
    }
}

void LineWindow::SetTile(std::size_t index, const PortTile& tile) {
    // Tiles are created by their first update, so indexes have to arrive in order: the next free
    // one adds a tile and a higher one is ignored. Index 5 goes to row 1, column 1.
    if (index == tiles_.size()) {
        auto* widget = new PortTileWidget;
        widget->setObjectName(QStringLiteral("portTile"));
        const int n = static_cast<int>(index);
        grid_->addWidget(widget, n / kColumns, n % kColumns);
        connect(widget, &PortTileWidget::Opened, this, [this, index] { OpenLog(index); });
        connect(widget, &PortTileWidget::Moved, this,
                [this, index](int columns, int rows) { MoveFocus(index, columns, rows); });
        // Tab goes through the tiles in their order, after the controls.
        setTabOrder(tiles_.empty() ? static_cast<QWidget*>(stop_) : tiles_.back(), widget);
        // tiles_ only grows, so the index captured by the two connections above keeps naming this
        // tile.
        tiles_.push_back(widget);
    }
    if (index >= tiles_.size()) {
        return;
    }
    tiles_[index]->Show(tile);
    // An open log follows its port through the tile's updates; updates of other tiles leave it
    // alone.
    if (log_window_ && log_window_->isVisible() && log_index_ == index) {
        FillLog(index);
    }
}

void LineWindow::SetRun(LineRun run) {
    status_->setText(run == LineRun::Stopping ? Q(Text(StringId::LineStopping)) : QString());
}

void LineWindow::EnableControl(LineControl control, bool enable) {
    QPushButton* button = control == LineControl::Start  ? start_
                          : control == LineControl::Stop ? stop_
                                                         : select_firmware_;
    // Read before the button is disabled, because Qt takes the focus away from a widget that
    // becomes disabled. The button that is to receive the focus has to be enabled already, as
    // setFocus() does nothing on a disabled one.
    const bool had_focus = button->hasFocus();
    button->setEnabled(enable);
    // The focus goes from the button that is now disabled to the one that does the next step.
    if (had_focus && !enable) {
        (control == LineControl::Start ? stop_ : start_)->setFocus();
    }
}

void LineWindow::RunEnded(std::size_t index, bool passed) {
    (void)index;
    if (passed) {
        ++beeps_;
        QApplication::beep();
        return;
    }
    // Counts failed runs, not beeps: the three beeps below, at 0, 150 and 300 ms, add one.
    ++failure_sounds_;
    for (int i = 0; i < kFailureBeeps; ++i) {
        // With the window as context, beeps still due are dropped when it is destroyed.
        QTimer::singleShot(i * kFailureBeepGap, this, [] { QApplication::beep(); });
    }
}

void LineWindow::ShowMessage(const std::string& text) {
    ShowWarningBox(this, message_sink_, Q(text));
}

void LineWindow::OfferClose(const std::string& text) {
    if (message_sink_) {
        message_sink_(Q(text));
        return;
    }
    // At most one offer is open; a repeated request brings it to the front.
    if (offer_) {
        offer_->raise();
        offer_->activateWindow();
        return;
    }
    offer_ = new QMessageBox(QMessageBox::Question, QApplication::applicationName(), Q(text),
                             QMessageBox::Yes | QMessageBox::No, this);
    offer_->setObjectName(QStringLiteral("closeOffer"));
    offer_->setAttribute(Qt::WA_DeleteOnClose);
    offer_->setDefaultButton(QMessageBox::No);
    QMessageBox* box = offer_;
    // The handler keeps its own pointer to the box to tell an answer from a withdrawal, which has
    // already cleared offer_.
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (offer_ == box) {
            offer_ = nullptr;
            // Anything but Yes counts as a refusal, including a box that is dismissed. Since
            // offer_ is cleared first, an offer made during this call opens a new box.
            operator_.OnCloseOffer(box->clickedButton() == box->button(QMessageBox::Yes));
        }
    });
    // open() returns at once, so the runs' updates keep arriving while the question stands.
    offer_->open();
}

void LineWindow::WithdrawCloseOffer() {
    if (offer_) {
        QMessageBox* box = offer_;
        offer_ = nullptr;  // not an answer
        // Emits finished before it returns, which is why offer_ has to be cleared first.
        box->close();
    }
}

void LineWindow::StartRefresh(std::chrono::milliseconds period) {
    // Starting a running timer begins its interval again. Leaving it alone when the period is the
    // same keeps frequent calls from putting off the next tick.
    if (!refresh_->isActive() || refresh_->interval() != period.count()) {
        refresh_->start(static_cast<int>(period.count()));
    }
}

void LineWindow::StopRefresh() {
    refresh_->stop();
}

void LineWindow::Close() {
    // Has to be set before done(), which would otherwise ask OnCloseRequest again and might stay
    // open.
    closing_ = true;
    done(0);
}

}  // namespace kestrun
