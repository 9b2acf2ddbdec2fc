// SPDX-License-Identifier: Apache-2.0
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <algorithm>

#include "app/about_dialog.h"
#include "app/close_signals.h"
#include "app/log_pane.h"
#include "app/message_box.h"
#include "app/qt_text.h"
#include "app/status_bar.h"
#include "operator/elapsed_time.h"
#include "text/strings.h"
#include "text/utf8_escape.h"

namespace kestrun {

namespace {

QFrame* EtchedLine(QFrame::Shape shape) {
    QFrame* line = new QFrame;
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The system's colours with every role counting as set, so that a widget keeps them instead
// of taking the white of the window it sits in.
QPalette SystemPalette(const QWidget* widget) {
    QPalette palette = QApplication::palette(widget);
    palette.setResolveMask(~QPalette::ResolveMask(0));
    return palette;
}

}  // namespace

MainWindow::MainWindow(SharedState& state, UpdaterImage updater,
                       const std::optional<std::string>& firmware, line::PortLocks* locks)
    : QDialog(nullptr), operator_(state, *this, std::move(updater), locks) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    // A .bin or .hex file dropped anywhere on the window is loaded as Select Firmware would.
    setAcceptDrops(true);

    // The controls at their places, from the layout at the 10-point dialog font.
    BuildControls();

    // The About entry: a context menu of the window and F1.
    about_action_ = new QAction(Q(Text(StringId::About)), this);
    about_action_->setObjectName(QStringLiteral("aboutAction"));
    about_action_->setShortcut(QKeySequence(Qt::Key_F1));
    about_action_->setShortcutContext(Qt::WindowShortcut);
    connect(about_action_, &QAction::triggered, this, &MainWindow::ShowAbout);
    addAction(about_action_);

    app_icon_ = QIcon(QStringLiteral(":/icons/kestrun.png"));
    setWindowIcon(app_icon_);
    setWindowTitle(Q(Text(StringId::AppTitle)));

    // White everywhere but on the refresh button, the progress bar and the status bar.
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);
    refresh_->setPalette(SystemPalette(refresh_));

    linked_icon_ = QIcon(QStringLiteral(":/icons/linked.png"));
    unlinked_icon_ = QIcon(QStringLiteral(":/icons/unlinked.png"));

    initial_size_ = QSize(du_.X(321), du_.Y(150));
    resize(initial_size_);
    setMinimumSize(initial_size_);

    // The status bar: panes 0 and 1 of 15% of the width each (or as wide as their texts need
    // in this font), the progress bar over pane 2.
    const QFontMetrics metrics(font());
    int pane_width = initial_size_.width() * 15 / 100;
    for (StringId id : {StringId::Ready, StringId::Connected, StringId::Disconnected}) {
        pane_width = std::max(pane_width, metrics.horizontalAdvance(Q(Text(id))) + 6);
    }
    pane_width = std::max(
        pane_width,
        metrics.horizontalAdvance(Q(FormatElapsedTime(Text(StringId::ElapsedTimeFormat), 0))) + 6);
    status_bar_ = new StatusBar(this, pane_width, progress_);
    status_bar_->setObjectName(QStringLiteral("statusBar"));
    // The bar fills the room below the log pane; a taller bar shortens the log pane instead.
    Placed& log = *std::find_if(placed_.begin(), placed_.end(),
                                [this](const Placed& p) { return p.widget == log_pane_; });
    const int room = initial_size_.height() - log.initial.bottom() - 1;
    const int bar_height = std::max(room, metrics.height() + 6);
    status_bar_->setFixedHeight(bar_height);
    if (bar_height > room) {
        log.initial.setHeight(log.initial.height() - (bar_height - room));
        log_pane_->setGeometry(log.initial);
    }
    status_bar_->setPalette(SystemPalette(status_bar_));
    status_bar_->setAutoFillBackground(true);
    progress_->setRange(0, 100);
    PlaceStatusBar();

    for (const OperatorTimer timer :
         {OperatorTimer::Elapsed, OperatorTimer::Settle, OperatorTimer::RunEnd}) {
        QTimer* t = new QTimer(this);
        connect(t, &QTimer::timeout, this, [this, timer] { operator_.OnTimer(timer); });
        timers_[timer] = t;
    }

    // The panes, the notes, the hot-plug watch and the first survey; the file named at start.
    operator_.OnStartUp(firmware);
    select_firmware_->setFocus();
}

MainWindow::~MainWindow() {
    WaitForRun();
}

QWidget* MainWindow::Place(QWidget* widget, const char* name, QRect du_rect, ResizeRule rule) {
    widget->setParent(this);
    widget->setObjectName(QString::fromLatin1(name));
    QRect rect = du_.ToPixels(du_rect.x(), du_rect.y(), du_rect.width(), du_rect.height());
    // A frame line needs two pixels to show its etching.
    if (qobject_cast<QFrame*>(widget) && !qobject_cast<QLabel*>(widget) &&
        !qobject_cast<QTextEdit*>(widget)) {
        rect.setHeight(std::max(rect.height(), 2));
        rect.setWidth(std::max(rect.width(), 2));
    }
    widget->setGeometry(rect);
    placed_.push_back(Placed{widget, rect, rule});
    return widget;
}

void MainWindow::BuildControls() {
    QFont dialog_font = QApplication::font();
    dialog_font.setPointSize(10);
    setFont(dialog_font);
    du_ = DialogUnitsOf(dialog_font);

    constexpr ResizeRule kFixed{};
    constexpr ResizeRule kStretch{0, 100, 0};
    constexpr ResizeRule kMoveRight{100, 0, 0};
    constexpr ResizeRule kBoth{0, 100, 100};

    // In the order of the dialog template, which is also the tab order.
    path_field_ = new QLineEdit;
    path_field_->setReadOnly(true);
    path_field_->setFocusPolicy(Qt::ClickFocus);  // no tab stop
    Place(path_field_, "pathField", {4, 6, 219, 12}, kStretch);

    select_firmware_ = new QPushButton(Q(Text(StringId::SelectFirmware)));
    Place(select_firmware_, "selectFirmwareButton", {228, 5, 88, 14}, kMoveRight);

    Place(EtchedLine(QFrame::HLine), "topLine", {4, 24, 312, 1}, kStretch);
    Place(new QGroupBox, "chipGroup", {4, 26, 218, 33}, kStretch);
    Place(new QLabel(Q(Text(StringId::ChipList))), "chipListLabel", {10, 41, 44, 9}, kFixed);

    device_list_ = new QComboBox;
    Place(device_list_, "deviceList", {60, 39, 125, 33}, kStretch);
    // The closed list shows the tooltip of its current line.
    connect(device_list_, &QComboBox::currentIndexChanged, this, &MainWindow::ShowLineToolTip);
    // The template's height includes the dropped-down list.
    device_list_->resize(device_list_->width(), device_list_->sizeHint().height());
    placed_.back().initial = device_list_->geometry();

    refresh_ = new QPushButton;
    Place(refresh_, "refreshButton", {195, 37, 17, 15}, kMoveRight);
    refresh_->setIconSize(refresh_->size() - QSize(8, 8));
    // An icon alone says nothing to a screen reader or a newcomer.
    refresh_->setToolTip(Q(Text(StringId::RefreshToolTip)));
    refresh_->setAccessibleName(Q(Text(StringId::RefreshName)));

    start_upgrade_ = new QPushButton(Q(Text(StringId::StartUpgrade)));
    Place(start_upgrade_, "startUpgradeButton", {228, 29, 88, 29}, kMoveRight);

    auto_upgrade_ = new QCheckBox(Q(Text(StringId::AutoUpgrade)));
    Place(auto_upgrade_, "autoUpgradeBox", {233, 64, 79, 8}, kMoveRight);
    if (auto_upgrade_->height() < auto_upgrade_->sizeHint().height()) {
        auto_upgrade_->resize(auto_upgrade_->width(), auto_upgrade_->sizeHint().height());
        placed_.back().initial = auto_upgrade_->geometry();
    }

    Place(EtchedLine(QFrame::HLine), "notesLine", {4, 65, 222, 1}, kStretch);
    Place(EtchedLine(QFrame::VLine), "rightVLine", {225, 65, 1, 12}, kMoveRight);
    Place(EtchedLine(QFrame::HLine), "rightLine", {225, 76, 91, 1}, kMoveRight);
    const bool chinese = CurrentLanguage() == Language::Chinese;
    Place(new QLabel(Q(Text(StringId::NotesLabel))), "notesLabel", {7, 70, chinese ? 35 : 28, 8},
          kFixed);

    clear_ = new QPushButton(Q(Text(StringId::Clear)));
    Place(clear_, "clearButton", {107, 68, 42, 11}, kFixed);

    // Placed by the status bar over its pane 2.
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progressBar"));
    progress_->setTextVisible(false);

    view_notes_ = new QPushButton(Q(Text(StringId::ViewNotes)));
    Place(view_notes_, "viewNotesButton", {60, 68, 42, 11}, kFixed);
    view_notes_->setEnabled(false);
    view_notes_->hide();  // nothing ever shows it

    log_pane_ = new LogPane;
    log_pane_->setReadOnly(true);
    log_pane_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_pane_->setFocusPolicy(Qt::StrongFocus);
    log_pane_->setAcceptRichText(false);
    log_pane_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_pane_->setTabStopDistance(logicalDpiX() / 2.0);  // a tab stop every half inch
    Place(log_pane_, "logPane", {4, 79, 312, 60}, kBoth);

    setTabOrder(select_firmware_, device_list_);
    setTabOrder(device_list_, refresh_);
    setTabOrder(refresh_, start_upgrade_);
    setTabOrder(start_upgrade_, auto_upgrade_);
    setTabOrder(auto_upgrade_, clear_);
    setTabOrder(clear_, view_notes_);
    setTabOrder(view_notes_, log_pane_);

    connect(select_firmware_, &QPushButton::clicked, this, &MainWindow::SelectFirmware);
    connect(device_list_, &QComboBox::activated, this,
            [this](int line) { operator_.OnLineSelected(line); });
    connect(refresh_, &QPushButton::clicked, this, [this] { operator_.OnRefresh(); });
    connect(start_upgrade_, &QPushButton::clicked, this, [this] { operator_.OnStart(); });
    connect(auto_upgrade_, &QCheckBox::clicked, this,
            [this](bool ticked) { operator_.OnAutoUpgradeClicked(ticked); });
    connect(clear_, &QPushButton::clicked, this, [this] { operator_.OnClear(); });
    connect(view_notes_, &QPushButton::clicked, this, [this] { operator_.OnViewNotes(); });
    log_pane_->SaveAction()->setText(Q(Text(StringId::SaveLog)));
    connect(log_pane_->SaveAction(), &QAction::triggered, this, &MainWindow::SaveLog);
}

void MainWindow::PlaceStatusBar() {
    if (!status_bar_) {
        return;
    }
    const int bar_height = status_bar_->height();
    status_bar_->setGeometry(0, height() - bar_height, width(), bar_height);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int grow_width = width() - initial_size_.width();
    const int grow_height = height() - initial_size_.height();
    for (const Placed& p : placed_) {
        p.widget->setGeometry(ApplyResizeRule(p.initial, p.rule, grow_width, grow_height));
    }
    PlaceStatusBar();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Escape (the dialog's Cancel) and Enter on anything but a push button (the dialog's OK)
    // end the program; a push button with the focus takes Enter itself.
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(about_action_);
    menu.exec(event->globalPos());
}

std::optional<std::string> MainWindow::DroppableFirmware(const QMimeData* data) const {
    if (!data || !data->hasUrls()) {
        return std::nullopt;
    }
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) {
        return std::nullopt;
    }
    // toLocalFile() reads the name as UTF-8 and replaces the bytes that are not; the URL's
    // percent encoding still has them.
    const QUrl& url = urls.front();
    std::string name =
        QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
    if (IsUtf8(name)) {
        name = QFile::encodeName(url.toLocalFile()).toStdString();
    }
    if (!operator_.TakesDroppedFile(name)) {
        return std::nullopt;
    }
    return name;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (DroppableFirmware(event->mimeData())) {
        event->acceptProposedAction();
    }
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (DroppableFirmware(event->mimeData())) {
        event->acceptProposedAction();
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    std::optional<std::string> name = DroppableFirmware(event->mimeData());
    if (!name) {
        return;
    }
    event->acceptProposedAction();
    // The drag's source waits for the drop to return: load (and show a failure) afterwards.
    QTimer::singleShot(0, this,
                       [this, name = std::move(*name)] { operator_.OnFirmwareChosen(name); });
}

void MainWindow::done(int result) {
    // During a run the operator layer shows its notice and closes the window once the run has
    // ended.
    if (!operator_.OnCloseRequest()) {
        return;
    }
    // A box that waits for the operator (a message, About, a file dialog, a menu) would keep
    // the program up after the window has gone, until it is answered: it goes with the window.
    // (A close request reaches the window under a box through a stop signal.)
    if (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
    }
    for (QDialog* box : findChildren<QDialog*>()) {
        if (box->isVisible()) {
            box->done(QDialog::Rejected);
        }
    }
    QDialog::done(result);
}

void MainWindow::ShowAbout() {
    AboutDialog about(this);
    about.exec();
}

// ---- Forwarded to the operator layer ----

void MainWindow::SelectFirmware() {
    if (!operator_.OnSelectFirmware()) {
        return;  // a job fixes the firmware
    }
    // The dialog gives names as text: a name that is not UTF-8 comes back with its bytes
    // replaced, and cannot be chosen here (it can be dropped or named on the command line).
    const QString path =
        QFileDialog::getOpenFileName(this, Q(Text(StringId::SelectFirmwarePrompt)), QString(),
                                     QStringLiteral("Firmware (*.bin)"));
    if (!path.isEmpty()) {
        // An automatic upgrade may have started while the dialog was open: then it is not taken.
        LoadFirmwareFile(path);
    }
}

bool MainWindow::LoadFirmwareFile(const QString& path) {
    return operator_.OnFirmwareChosen(path.toStdString());
}

void MainWindow::SaveLog() {
    const QString path = QFileDialog::getSaveFileName(
        this, Q(Text(StringId::SaveLogCaption)),
        QDir::home().filePath(QStringLiteral("kestrun-log.txt")), Q(Text(StringId::TextFiles)));
    if (!path.isEmpty()) {
        SaveLogTo(path);
    }
}

bool MainWindow::SaveLogTo(const QString& path) {
    QSaveFile file(path);
    const QByteArray text = log_pane_->toPlainText().toUtf8();
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit()) {
        return true;
    }
    ShowMessage(
        FilledText(StringId::SaveLogFailed, CurrentLanguage(),
                   {QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdString(),
                    file.errorString().toStdString()}));
    return false;
}

void MainWindow::WaitForRun() {
    if (operator_.UpgradeRunning()) {
        // The worker's window calls need this thread: serve them until it has returned.
        QTimer wake;
        wake.start(20);
        while (operator_.UpgradeRunning()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    operator_.JoinWorker();
}

bool MainWindow::ElapsedTimerActive() const {
    return timers_.at(OperatorTimer::Elapsed)->isActive();
}

void MainWindow::SetMessageSink(std::function<void(const QString&)> sink) {
    message_sink_ = std::move(sink);
}

// ---- OperatorView ----

void MainWindow::Post(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void MainWindow::Invoke(const std::function<void()>& task) {
    QMetaObject::invokeMethod(this, task, Qt::BlockingQueuedConnection);
}

void MainWindow::SetDeviceLines(const std::vector<DeviceLine>& lines) {
    device_list_->clear();
    for (const DeviceLine& line : lines) {
        device_list_->addItem(Q(line.text));
        device_list_->setItemData(device_list_->count() - 1, Q(DeviceToolTip(line.path, line.port)),
                                  Qt::ToolTipRole);
    }
    ShowLineToolTip();
}

void MainWindow::SelectLine(int line) {
    device_list_->setCurrentIndex(line);
    ShowLineToolTip();
}

void MainWindow::ShowLineToolTip() {
    device_list_->setToolTip(device_list_->currentData(Qt::ToolTipRole).toString());
}

void MainWindow::SetRefreshIcon(RefreshIcon icon) {
    refresh_->setIcon(icon == RefreshIcon::Linked ? linked_icon_ : unlinked_icon_);
}

void MainWindow::SetStatusPane(int pane, const std::string& text, Rgb colour) {
    status_bar_->SetStatusPane(pane, Q(text), colour);
}

void MainWindow::SetStatusPaneTip(int pane, const std::string& text) {
    status_bar_->SetPaneToolTip(pane, Q(text));
}

QWidget* MainWindow::ControlWidget(Control control) const {
    switch (control) {
        case Control::SelectFirmware:
            return select_firmware_;
        case Control::DeviceList:
            return device_list_;
        case Control::Refresh:
            return refresh_;
        case Control::StartUpgrade:
            return start_upgrade_;
        case Control::AutoUpgrade:
            return auto_upgrade_;
        case Control::Clear:
            return clear_;
        case Control::ViewNotes:
            return view_notes_;
    }
    return nullptr;
}

void MainWindow::EnableControl(Control control, bool enable) {
    QWidget* widget = ControlWidget(control);
    if (!widget) {
        return;
    }
    // A control that loses the focus by being disabled gets it back when it is enabled, rather
    // than leaving it with whatever Qt moved it to meanwhile.
    if (!enable && widget->hasFocus() && !refocus_) {
        refocus_ = widget;
    }
    widget->setEnabled(enable);
    if (enable && widget == refocus_) {
        widget->setFocus();
        refocus_ = nullptr;
    }
}

void MainWindow::SetPathField(const std::string& text) {
    path_field_->setText(Q(text));
}

void MainWindow::ClearLog() {
    log_pane_->clear();
}

void MainWindow::AppendLog(const std::string& text, Rgb colour, bool scroll) {
    log_pane_->Append(text, colour, scroll);
}

bool MainWindow::LogHasFocus() const {
    return log_pane_->hasFocus();
}

void MainWindow::SetProgress(int position) {
    progress_->setValue(position);
}

void MainWindow::Beep() {
    ++beeps_;
    QApplication::beep();
}

void MainWindow::ShowMessage(const std::string& text) {
    ShowWarningBox(this, message_sink_, Q(text));
}

void MainWindow::ShowCloseNotice(const std::string& text) {
    if (message_sink_) {
        message_sink_(Q(text));
        return;
    }
    if (close_notice_) {
        // Still up, perhaps behind the window: to the front again.
        close_notice_->raise();
        close_notice_->activateWindow();
        return;
    }
    close_notice_ = new QMessageBox(QMessageBox::Information, QApplication::applicationName(),
                                    Q(text), QMessageBox::Ok, this);
    close_notice_->setObjectName(QStringLiteral("closeNotice"));
    close_notice_->setAttribute(Qt::WA_DeleteOnClose);
    close_notice_->open();
}

void MainWindow::HideCloseNotice() {
    if (close_notice_) {
        close_notice_->close();
    }
}

void MainWindow::StartTimer(OperatorTimer timer, std::chrono::milliseconds period) {
    QTimer* t = timers_.at(timer);
    if (!t->isActive() || t->intervalAsDuration() != period) {
        t->start(period);
    }
}

void MainWindow::StopTimer(OperatorTimer timer) {
    timers_.at(timer)->stop();
}

void MainWindow::Close() {
    QDialog::done(QDialog::Rejected);
}

bool MainWindow::CloseRequested() const {
    return CloseSignals::Pending();
}

}  // namespace kestrun
