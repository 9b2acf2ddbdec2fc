// SPDX-License-Identifier: Apache-2.0
// The operator window: firmware path and Select Firmware, the device list with its refresh
// button, Start Upgrade, Automatic Upgrade, the coloured log, the status bar with the elapsed
// time and the progress bar. A view of the operator layer: the controls forward their events
// to it and show what it says; the behaviour is all there.
//
// Everything runs on the window's thread. The upgrade worker reaches the window through the
// operator layer, which has the window carry out each call on its own thread (Invoke).
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_layout.h"
#include "operator/operator.h"
#include "operator/operator_view.h"
#include "upgrade/shared_state.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMessageBox;
class QMimeData;
class QProgressBar;
class QPushButton;

namespace kestrun {

class LogPane;
class StatusBar;

class MainWindow : public QDialog, private OperatorView {
    Q_OBJECT

  public:
    // `state` (with its bus and clock) must outlive the window, and so must `locks` when given
    // (the session's port locks, see Operator). Builds the window; the operator layer shows the
    // notes, starts watching the bus and surveys the chips, and loads `firmware` (UTF-8 path)
    // once the window's events are served.
    explicit MainWindow(SharedState& state, UpdaterImage updater = EmbeddedUpdater(),
                        const std::optional<std::string>& firmware = std::nullopt,
                        line::PortLocks* locks = nullptr);
    // Waits, serving events, for a run that still goes on.
    ~MainWindow() override;

    // The behaviour behind the window; its On... calls are what the controls forward.
    Operator& Op() { return operator_; }
    // Loads a firmware file as Select Firmware, a dropped file and a file named at start do:
    // not while a run goes on (its image is in use). Returns whether the file was taken.
    bool LoadFirmwareFile(const QString& path);
    // The firmware file of a drag: a single local file that the operator layer would take, by
    // its name's bytes (not always UTF-8: a name from a stick written elsewhere); nothing when
    // there is none.
    std::optional<std::string> DroppableFirmware(const QMimeData* data) const;
    // The log's context menu: the file dialog, then SaveLogTo.
    void SaveLog();
    // Writes the log's text to `path` as UTF-8 plain text, replacing the file only once the
    // whole text is written; a failure is shown in a message box. Returns true when saved.
    bool SaveLogTo(const QString& path);
    // The Start Upgrade button.
    StartResult StartUpgrade() { return operator_.OnStart(); }
    // True while an upgrade worker has not yet returned.
    bool UpgradeRunning() const { return operator_.UpgradeRunning(); }
    // Serves events until no upgrade worker runs, then joins it.
    void WaitForRun();

    // Message boxes and the close notice go to `sink` instead of the screen (for tests); empty
    // restores boxes.
    void SetMessageSink(std::function<void(const QString&)> sink);
    // The client size at start, which is also the minimum size.
    QSize InitialSize() const { return initial_size_; }
    int BeepCount() const { return beeps_; }
    bool ElapsedTimerActive() const;
    StatusBar* Status() const { return status_bar_; }
    // Adds text to the log pane; with `scroll` its last line comes into view at the bottom.
    void AppendLog(const std::string& text, Rgb colour, bool scroll) override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  public slots:
    void done(int result) override;

  private:
    struct Placed {
        QWidget* widget;
        QRect initial;
        ResizeRule rule;
    };

    void BuildControls();
    // The status bar across the bottom of the window, full width.
    void PlaceStatusBar();
    QWidget* Place(QWidget* widget, const char* name, QRect du_rect, ResizeRule rule = {});
    // The Select Firmware button: the file dialog, then the operator.
    void SelectFirmware();
    void ShowAbout();
    QWidget* ControlWidget(Control control) const;
    // The closed device list's tooltip: its current line's.
    void ShowLineToolTip();

    // OperatorView
    void Post(std::function<void()> task) override;
    void Invoke(const std::function<void()>& task) override;
    void SetDeviceLines(const std::vector<DeviceLine>& lines) override;
    void SelectLine(int line) override;
    void SetRefreshIcon(RefreshIcon icon) override;
    void SetStatusPane(int pane, const std::string& text, Rgb colour) override;
    void SetStatusPaneTip(int pane, const std::string& text) override;
    void EnableControl(Control control, bool enable) override;
    void SetPathField(const std::string& text) override;
    void ClearLog() override;
    bool LogHasFocus() const override;
    void SetProgress(int position) override;
    void Beep() override;
    void ShowMessage(const std::string& text) override;
    void ShowCloseNotice(const std::string& text) override;
    void HideCloseNotice() override;
    void StartTimer(OperatorTimer timer, std::chrono::milliseconds period) override;
    void StopTimer(OperatorTimer timer) override;
    void Close() override;
    bool CloseRequested() const override;

    DialogUnits du_;
    QSize initial_size_;
    std::vector<Placed> placed_;
    QIcon app_icon_;
    QIcon linked_icon_;
    QIcon unlinked_icon_;

    QLineEdit* path_field_ = nullptr;
    QPushButton* select_firmware_ = nullptr;
    QComboBox* device_list_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* start_upgrade_ = nullptr;
    QCheckBox* auto_upgrade_ = nullptr;
    QPushButton* clear_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* view_notes_ = nullptr;
    LogPane* log_pane_ = nullptr;
    StatusBar* status_bar_ = nullptr;
    QAction* about_action_ = nullptr;
    // The operator layer's timers, by what they are for.
    std::map<OperatorTimer, QTimer*> timers_;

    std::function<void(const QString&)> message_sink_;
    // Cleared by Qt when the notice is deleted (also while the window itself is destroyed).
    QPointer<QMessageBox> close_notice_;
    // The control that had the focus when a run disabled it.
    QPointer<QWidget> refocus_;
    int beeps_ = 0;
    // Last: made once the controls exist, gone before them.
    Operator operator_;
};

}  // namespace kestrun
