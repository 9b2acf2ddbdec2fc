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
#include <QThread>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/about_dialog.h"
#include "app/log_pane.h"
#include "app/qt_text.h"
#include "app/status_bar.h"
#include "device/survey.h"
#include "image/firmware_loader.h"
#include "operator/elapsed_time.h"
#include "operator/window_texts.h"
#include "text/strings.h"

namespace kestrun {

namespace {

constexpr auto kSelectionSettle = std::chrono::milliseconds(100);
constexpr int kElapsedTimerPeriodMs = 100;
constexpr int kSettleLookMs = 100;

// The log's texts carry CR LF line breaks; the log pane breaks lines at LF.
QString LogText(const std::string& text) {
    QString q = Q(text);
    q.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return q;
}

QFrame* EtchedLine(QFrame::Shape shape) {
    QFrame* line = new QFrame;
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Adds `line` to a sorted list, where a sorted Windows list box would put it, carrying the
// slot of its chip: "Device100" sorts between "Device10" and "Device11", so a line's position
// is not its slot.
void InsertSorted(QComboBox* list, const QString& line, int slot) {
    int at = 0;
    while (at < list->count() &&
           QString::compare(list->itemText(at), line, Qt::CaseInsensitive) <= 0) {
        ++at;
    }
    list->insertItem(at, line, slot);
}

// The system's colours with every role counting as set, so that a widget keeps them instead
// of taking the white of the window it sits in.
QPalette SystemPalette(const QWidget* widget) {
    QPalette palette = QApplication::palette(widget);
    palette.setResolveMask(~QPalette::ResolveMask(0));
    return palette;
}

}  // namespace

MainWindow::MainWindow(SharedState& state, UpdaterImage updater)
    : QDialog(nullptr), state_(state), upgrader_(state, *this, std::move(updater)) {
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
    status_bar_->SetStatusPane(0, Q(Text(StringId::Ready)), kBlack);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    status_bar_->SetStatusPane(1, Q(FormatElapsedTime(Text(StringId::ElapsedTimeFormat), 0)),
                               kBlack);
    PlaceStatusBar();

    path_field_->setText(Q(Text(StringId::SelectFirmwarePrompt)));
    ShowNotes();

    settle_timer_.setInterval(kSettleLookMs);
    connect(&settle_timer_, &QTimer::timeout, this, &MainWindow::AutoStart);

    elapsed_timer_.setInterval(kElapsedTimerPeriodMs);
    connect(&elapsed_timer_, &QTimer::timeout, this, &MainWindow::ShowElapsedTime);

    // The hot-plug watch: from now on every arrival and removal reaches HandleDeviceChange,
    // on this window's thread (the bus wakes it from its own).
    watch_ = state_.ChipLink.Bus().Subscribe([this] {
        QMetaObject::invokeMethod(this, &MainWindow::OnBusEvents, Qt::QueuedConnection);
    });

    DeviceSurvey();
    select_firmware_->setFocus();
}

MainWindow::~MainWindow() {
    WaitForRun();
    watch_.reset();  // no wake-up after this point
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
    const WindowTexts& texts = Texts();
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

    select_firmware_ = new QPushButton(Q(texts.SelectFirmware));
    Place(select_firmware_, "selectFirmwareButton", {228, 5, 88, 14}, kMoveRight);

    Place(EtchedLine(QFrame::HLine), "topLine", {4, 24, 312, 1}, kStretch);
    Place(new QGroupBox, "chipGroup", {4, 26, 218, 33}, kStretch);
    Place(new QLabel(Q(texts.ChipList)), "chipListLabel", {10, 41, 44, 9}, kFixed);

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
    refresh_->setToolTip(Q(texts.RefreshToolTip));
    refresh_->setAccessibleName(Q(texts.RefreshName));

    start_upgrade_ = new QPushButton(Q(texts.StartUpgrade));
    Place(start_upgrade_, "startUpgradeButton", {228, 29, 88, 29}, kMoveRight);

    auto_upgrade_ = new QCheckBox(Q(texts.AutoUpgrade));
    Place(auto_upgrade_, "autoUpgradeBox", {233, 64, 79, 8}, kMoveRight);
    if (auto_upgrade_->height() < auto_upgrade_->sizeHint().height()) {
        auto_upgrade_->resize(auto_upgrade_->width(), auto_upgrade_->sizeHint().height());
        placed_.back().initial = auto_upgrade_->geometry();
    }

    Place(EtchedLine(QFrame::HLine), "notesLine", {4, 65, 222, 1}, kStretch);
    Place(EtchedLine(QFrame::VLine), "rightVLine", {225, 65, 1, 12}, kMoveRight);
    Place(EtchedLine(QFrame::HLine), "rightLine", {225, 76, 91, 1}, kMoveRight);
    const bool chinese = CurrentLanguage() == Language::Chinese;
    Place(new QLabel(Q(texts.Notes)), "notesLabel", {7, 70, chinese ? 35 : 28, 8}, kFixed);

    clear_ = new QPushButton(Q(texts.Clear));
    Place(clear_, "clearButton", {107, 68, 42, 11}, kFixed);

    // Placed by the status bar over its pane 2.
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progressBar"));
    progress_->setTextVisible(false);

    view_notes_ = new QPushButton(Q(texts.ViewNotes));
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
    connect(device_list_, &QComboBox::activated, this, &MainWindow::SelectDevice);
    connect(refresh_, &QPushButton::clicked, this, &MainWindow::DeviceSurvey);
    connect(start_upgrade_, &QPushButton::clicked, this, [this] { StartUpgrade(); });
    connect(auto_upgrade_, &QCheckBox::clicked, this, &MainWindow::ToggleAutoUpgrade);
    connect(clear_, &QPushButton::clicked, this, &MainWindow::ClearLog);
    connect(view_notes_, &QPushButton::clicked, this, &MainWindow::ShowNotes);
    log_pane_->SaveAction()->setText(Q(texts.SaveLog));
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

QString MainWindow::DroppableFirmware(const QMimeData* data) const {
    if (run_active_ || state_.UpgradeBusy != 0 || !data || !data->hasUrls()) {
        return {};
    }
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) {
        return {};
    }
    const QString path = urls.front().toLocalFile();
    return IsFirmwareFileName(std::filesystem::path(QFile::encodeName(path).toStdString()))
               ? path
               : QString();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!DroppableFirmware(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (!DroppableFirmware(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QString path = DroppableFirmware(event->mimeData());
    if (path.isEmpty()) {
        return;
    }
    event->acceptProposedAction();
    // The drag's source waits for the drop to return: load (and show a failure) afterwards.
    QTimer::singleShot(0, this, [this, path] { OfferFirmwareFile(path); });
}

void MainWindow::done(int result) {
    if (run_active_) {
        // Stopping a run half-way could leave the chip without working firmware: the window
        // stays until the run has ended, then closes.
        close_pending_ = true;
        const QString text = Q(Texts().CloseWhileRunning);
        if (message_sink_) {
            message_sink_(text);
        } else if (!close_notice_) {
            close_notice_ =
                new QMessageBox(QMessageBox::Information, QApplication::applicationName(), text,
                                QMessageBox::Ok, this);
            close_notice_->setObjectName(QStringLiteral("closeNotice"));
            close_notice_->setAttribute(Qt::WA_DeleteOnClose);
            connect(close_notice_, &QObject::destroyed, this, [this] { close_notice_ = nullptr; });
            close_notice_->open();
        }
        return;
    }
    QDialog::done(result);
}

void MainWindow::ShowAbout() {
    AboutDialog about(this);
    about.exec();
}

// ---- Device list, hot-plug and automatic upgrade ----

void MainWindow::DeviceSurvey() {
    const SurveyResult result = kestrun::DeviceSurvey(state_);
    if (!result.ran) {
        return;
    }
    follower_.Surveyed(state_, result.lines.size(), state_.GetClock().Now());
    if (result.count == 0) {
        status_bar_->SetStatusPane(0, Q(Text(StringId::Disconnected)), kRed);
        // HID devices that could not be opened for lack of access rights: say so where the
        // operator looks for why no chip is listed.
        status_bar_->SetPaneToolTip(0, Q(state_.ChipLink.Bus().AccessHint()));
        device_list_->clear();
        device_list_->setCurrentIndex(0);
        device_list_->setEnabled(false);
        ShowLineToolTip();
        refresh_->setIcon(unlinked_icon_);
        return;
    }
    status_bar_->SetStatusPane(0, Q(Text(StringId::Connected)), kSuccessGreen);
    status_bar_->SetPaneToolTip(0, QString());
    refresh_->setIcon(linked_icon_);
    device_list_->setEnabled(true);
    device_list_->clear();
    for (std::size_t i = 0; i < result.lines.size(); ++i) {
        InsertSorted(device_list_, Q(result.lines[i]), static_cast<int>(i));
        const DeviceSlot& slot = state_.DeviceSlots[i];
        device_list_->setItemData(LineOfSlot(static_cast<int>(i)),
                                  Q(DeviceToolTip(slot.Path, slot.Port)), Qt::ToolTipRole);
    }
    // A survey that stopped at a restarting chip selects nothing; a complete one selects
    // SelectedDevice, which shows nothing when it lies beyond the last line.
    device_list_->setCurrentIndex(result.complete ? LineOfSlot(state_.SelectedDevice) : -1);
    ShowLineToolTip();
}

void MainWindow::ShowLineToolTip() {
    device_list_->setToolTip(device_list_->currentData(Qt::ToolTipRole).toString());
}

void MainWindow::OnBusEvents() {
    if (!watch_) {
        return;
    }
    const bool nested = !pending_events_.empty();
    for (HidEvent& event : watch_->Take()) {
        pending_events_.push_back(std::move(event));
    }
    if (nested) {
        return;  // an outer call (waiting in a message box) handles them in order
    }
    while (!pending_events_.empty()) {
        HandleDeviceChange(pending_events_.front());
        pending_events_.pop_front();
    }
}

bool MainWindow::HandleDeviceChange(const HidEvent& event) {
    if (state_.UpgradeBusy != 0) {
        auto_rule_.SeenDuringRun(event);
    } else {
        follower_.Seen(event);
        auto_rule_.Seen(event);
    }
    if (event.kind == HidEvent::Kind::Arrival) {
        DeviceSurvey();
        if (state_.ModeSwitchPending == 0 && state_.UpgradeBusy == 0) {
            RefreshSelection();
        }
        AutoStart();
        return true;
    }
    DeviceSurvey();
    const int count = state_.DeviceCount;
    if (count - 1 < static_cast<int>(state_.SelectedDevice) && state_.UpgradeBusy == 0 &&
        count != 0) {
        state_.SelectedDevice = static_cast<std::uint8_t>(count - 1);
    }
    if (state_.ModeSwitchPending != 0 || state_.UpgradeBusy != 0 || count == 0) {
        return true;
    }
    RefreshSelection();
    // A removal that leaves a single ready chip not yet upgraded starts it too.
    AutoStart();
    return true;
}

void MainWindow::AutoStart() {
    if (!auto_upgrade_->isChecked() || state_.UpgradeBusy != 0 || run_active_) {
        settle_timer_.stop();
        return;
    }
    switch (follower_.Check(state_.GetClock().Now())) {
        case ModeSwitchFollower::Status::Following:
            if (!settle_timer_.isActive()) {
                settle_timer_.start();
            }
            return;
        case ModeSwitchFollower::Status::GaveUp:
            settle_timer_.stop();
            return;
        case ModeSwitchFollower::Status::Settled:
            settle_timer_.stop();
            break;
    }
    if (auto_rule_.ShouldStart(state_)) {
        // The single listed chip, whatever an earlier selection pointed at.
        state_.SelectedDevice = 0;
        StartUpgrade();
    }
}

void MainWindow::AfterRun() {
    if (upgrader_.WorkerRunning()) {
        QTimer::singleShot(10, this, &MainWindow::AfterRun);  // UpgradeBusy is cleared last
        return;
    }
    if (auto_rule_.Finished(state_)) {
        DeviceSurvey();  // a chip arrived on another port during the run
    }
    if (auto_upgrade_->isChecked()) {
        AppendLog(std::string(Text(StringId::AutoUpgradeWaiting)), kBlack);
        AutoStart();
    }
}

int MainWindow::LineOfSlot(int slot) const {
    return device_list_->findData(slot);
}

void MainWindow::RefreshSelection() {
    device_list_->setEnabled(false);
    device_list_->setCurrentIndex(LineOfSlot(state_.SelectedDevice));
    state_.GetClock().SleepFor(kSelectionSettle);
    device_list_->setEnabled(true);
}

void MainWindow::SelectDevice() {
    // The line's chip, whatever its place in the sorted list.
    const QVariant slot = device_list_->currentData();
    state_.SelectedDevice = static_cast<std::uint8_t>(
        (slot.isValid() ? slot.toInt() : device_list_->currentIndex()) & 0xFF);
}

void MainWindow::ToggleAutoUpgrade() {
    if (auto_upgrade_->isChecked()) {
        ClearLog();
        AppendLog(std::string(Text(StringId::AutoUpgradeWarning)), kFailureRed);
    }
}

// ---- Firmware and start ----

void MainWindow::SelectFirmware() {
    const QString path =
        QFileDialog::getOpenFileName(this, Q(Text(StringId::SelectFirmwarePrompt)), QString(),
                                     QStringLiteral("Firmware (*.bin)"));
    if (!path.isEmpty()) {
        // An automatic upgrade may have started while the dialog was open.
        OfferFirmwareFile(path);
    }
}

bool MainWindow::OfferFirmwareFile(const QString& path) {
    if (run_active_ || state_.UpgradeBusy != 0) {
        return false;  // the image is in use
    }
    LoadFirmwareFile(path);
    return true;
}

void MainWindow::LoadFirmwareFile(const QString& path) {
    const QString full_path = QFileInfo(path).absoluteFilePath();
    const LoadResult result = LoadFirmware(
        std::filesystem::path(QFile::encodeName(full_path).toStdString()), state_.Image);
    switch (PathFieldAfter(result.status)) {
        case PathFieldAfterLoad::ShowPath:
            path_field_->setText(QDir::toNativeSeparators(full_path));
            break;
        case PathFieldAfterLoad::ShowPrompt:
            path_field_->setText(Q(Text(StringId::SelectFirmwarePrompt)));
            break;
        case PathFieldAfterLoad::Unchanged:
            break;
    }
    if (result.status != LoadStatus::Ok) {
        ShowMessageBox(Q(result.message));
    }
}

StartResult MainWindow::StartUpgrade() {
    const StartResult result = upgrader_.StartUpgrade();
    if (result == StartResult::Started) {
        run_active_ = true;
        auto_rule_.Started(state_);
    }
    return result;
}

bool MainWindow::UpgradeRunning() const {
    return upgrader_.WorkerRunning();
}

void MainWindow::WaitForRun() {
    if (!upgrader_.WorkerRunning()) {
        upgrader_.Join();
        return;
    }
    // The worker's window calls need this thread: serve them until it has returned.
    QTimer wake;
    wake.start(20);
    while (upgrader_.WorkerRunning()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    upgrader_.Join();
}

// ---- Log, status bar and elapsed time ----

void MainWindow::SaveLog() {
    const WindowTexts& texts = Texts();
    const QString path = QFileDialog::getSaveFileName(
        this, Q(texts.SaveLogCaption), QDir::home().filePath(QStringLiteral("kestrun-log.txt")),
        Q(texts.TextFiles));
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
    ShowMessageBox(
        Q(SaveLogFailure(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdString(),
                         file.errorString().toStdString())));
    return false;
}

void MainWindow::ShowNotes() {
    ClearLog();
    for (StringId id : {StringId::Notes, StringId::Note1, StringId::Note2}) {
        AppendLog(std::string(Text(id)), kFailureRed);
    }
}

void MainWindow::ShowElapsedTime() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(state_.UpgradeElapsed()).count();
    status_bar_->SetStatusPane(1, Q(FormatElapsedTime(Text(StringId::ElapsedTimeFormat), elapsed)),
                               kBlack);
}

void MainWindow::AppendLogHere(const QString& text, Rgb colour, bool keep_view) {
    QTextCursor cursor(log_pane_->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(ToQColor(colour));
    cursor.insertText(text, format);
    if (!keep_view) {
        // Bring the last line to the bottom of the pane.
        QScrollBar* bar = log_pane_->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

void MainWindow::OnWindowThread(const std::function<void()>& f) {
    if (QThread::currentThread() == thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(this, f, Qt::BlockingQueuedConnection);
    }
}

void MainWindow::ClearLog() {
    OnWindowThread([this] { log_pane_->clear(); });
}

void MainWindow::AppendLog(const std::string& text, Rgb colour) {
    const QString q = LogText(text);
    if (QThread::currentThread() == thread()) {
        // The operator's reading position stays while the log pane has the focus.
        AppendLogHere(q, colour, log_pane_->hasFocus());
    } else {
        // The worker has no focus: its lines always come into view.
        OnWindowThread([&] { AppendLogHere(q, colour, false); });
    }
}

void MainWindow::SetProgress(int position) {
    OnWindowThread([&] { progress_->setValue(position); });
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
    OnWindowThread([&] {
        QWidget* widget = ControlWidget(control);
        if (!widget) {
            return;
        }
        // A control that loses the focus by being disabled gets it back when it is enabled,
        // rather than leaving it with whatever Qt moved it to meanwhile.
        if (!enable && widget->hasFocus() && !refocus_) {
            refocus_ = widget;
        }
        widget->setEnabled(enable);
        if (enable && widget == refocus_) {
            widget->setFocus();
            refocus_ = nullptr;
        }
    });
}

void MainWindow::StartElapsedTimer() {
    OnWindowThread([this] { elapsed_timer_.start(); });
}

void MainWindow::StopElapsedTimer() {
    OnWindowThread([this] { elapsed_timer_.stop(); });
}

void MainWindow::Beep() {
    OnWindowThread([this] {
        ++beeps_;
        QApplication::beep();
    });
}

void MainWindow::ShowMessage(StringId text) {
    OnWindowThread([&] { ShowMessageBox(Q(Text(text))); });
}

void MainWindow::RunFinished(bool success) {
    (void)success;
    OnWindowThread([this] {
        run_active_ = false;
        QTimer::singleShot(0, this, &MainWindow::AfterRun);
        if (close_pending_) {
            if (close_notice_) {
                close_notice_->close();
            }
            QDialog::done(QDialog::Rejected);
        }
    });
}

void MainWindow::ShowMessageBox(const QString& text) {
    if (message_sink_) {
        message_sink_(text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, QMessageBox::Ok,
                    this);
    box.setObjectName(QStringLiteral("messageBox"));
    box.exec();
}

void MainWindow::SetMessageSink(std::function<void(const QString&)> sink) {
    message_sink_ = std::move(sink);
}

}  // namespace kestrun
