// SPDX-License-Identifier: Apache-2.0
// The operator window: firmware path and Select Firmware, the device list with its refresh
// button, Start Upgrade, Automatic Upgrade, the coloured log, the status bar with the elapsed
// time and the progress bar.
//
// Everything runs on the window's thread. The upgrade worker reaches the window through the
// UpgradeView calls, which the window carries out on its own thread before they return.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "app/dialog_layout.h"
#include "device/hid_bus.h"
#include "upgrade/auto_upgrade.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrade_view.h"
#include "upgrade/upgrader.h"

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

class MainWindow : public QDialog, public UpgradeView {
    Q_OBJECT

  public:
    // `state` (with its bus and clock) must outlive the window. Builds the window, shows the
    // notes, starts watching the bus for arrivals and removals and surveys the chips.
    explicit MainWindow(SharedState& state, UpdaterImage updater = EmbeddedUpdater());
    // Waits, serving events, for a run that still goes on.
    ~MainWindow() override;

    // The refresh button: lists the chips, switches them into upgrade mode, shows whether any
    // is attached. Does nothing while an upgrade runs.
    void DeviceSurvey();
    // An arrival or removal seen by the bus's watch. Returns true (the event was handled).
    bool HandleDeviceChange(const HidEvent& event);
    // The operator picked a line of the device list.
    void SelectDevice();
    // The Automatic Upgrade box was clicked (it has already changed its state).
    void ToggleAutoUpgrade();
    // The Select Firmware button: the file dialog, then LoadFirmwareFile.
    void SelectFirmware();
    // Loads the chosen file into the image store and shows its path or the loader's message.
    void LoadFirmwareFile(const QString& path);
    // LoadFirmwareFile unless a run is going on (its image is in use): the way Select
    // Firmware, a file named on the command line and a dropped file are loaded. Returns
    // whether the file was taken.
    bool OfferFirmwareFile(const QString& path);
    // The firmware file of a drag: a single local .bin or .hex file while no run goes on.
    QString DroppableFirmware(const QMimeData* data) const;
    // The Start Upgrade button (and the automatic upgrade).
    StartResult StartUpgrade();
    // The log's context menu: the file dialog, then SaveLogTo.
    void SaveLog();
    // Writes the log's text to `path` as UTF-8 plain text, replacing the file only once the
    // whole text is written; a failure is shown in a message box. Returns true when saved.
    bool SaveLogTo(const QString& path);
    // Empties the log and writes the notes in failure red.
    void ShowNotes();
    // The About box, modal.
    void ShowAbout();
    // Timer 100: shows the time since the run started in status pane 1.
    void ShowElapsedTime();

    // UpgradeView: callable from any thread; carried out on the window's thread.
    void ClearLog() override;
    void AppendLog(const std::string& text, Rgb colour) override;
    void SetProgress(int position) override;
    void EnableControl(Control control, bool enable) override;
    void StartElapsedTimer() override;
    void StopElapsedTimer() override;
    void Beep() override;
    void ShowMessage(StringId text) override;
    void RunFinished(bool success) override;

    // True while an upgrade worker has not yet returned.
    bool UpgradeRunning() const;
    // Serves events until no upgrade worker runs, then joins it.
    void WaitForRun();

    // Message boxes go to `sink` instead of the screen (for tests); empty restores boxes.
    void SetMessageSink(std::function<void(const QString&)> sink);
    // The client size at start, which is also the minimum size.
    QSize InitialSize() const { return initial_size_; }
    int BeepCount() const { return beeps_; }
    bool ElapsedTimerActive() const { return elapsed_timer_.isActive(); }
    StatusBar* Status() const { return status_bar_; }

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
    // Hot-plug events wait: handles them in order.
    void OnBusEvents();
    // AppendLog on the window's thread; `keep_view` leaves the scroll position alone.
    void AppendLogHere(const QString& text, Rgb colour, bool keep_view);
    void RefreshSelection();
    // The closed device list's tooltip: its current line's.
    void ShowLineToolTip();
    // The device list's line showing the chip of slot `slot` (-1 when none does).
    int LineOfSlot(int slot) const;
    // The automatic upgrade: starts the single ready chip not yet started since it was
    // attached, once the chips have settled after a switch into upgrade mode.
    void AutoStart();
    // After a run, once its worker has returned: what happened meanwhile, then AutoStart.
    void AfterRun();
    void ShowMessageBox(const QString& text);
    QWidget* ControlWidget(Control control) const;
    // Runs `f` on the window's thread and returns when it is done.
    void OnWindowThread(const std::function<void()>& f);

    SharedState& state_;
    Upgrader upgrader_;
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
    // The bus's arrivals and removals; its wake-ups come as queued calls of OnBusEvents.
    std::unique_ptr<HidSubscription> watch_;
    QTimer elapsed_timer_;
    QAction* about_action_ = nullptr;
    AutoUpgradeRule auto_rule_;
    ModeSwitchFollower follower_;
    // Looks again while the chips settle after a switch into upgrade mode.
    QTimer settle_timer_;
    // Arrivals and removals taken from the bus and not yet handled.
    std::deque<HidEvent> pending_events_;

    std::function<void(const QString&)> message_sink_;
    QMessageBox* close_notice_ = nullptr;
    // The control that had the focus when a run disabled it.
    QPointer<QWidget> refocus_;
    bool close_pending_ = false;
    // From a start that began a run until its RunFinished has been handled here; only this
    // window's thread touches it, so a close request and the run's end cannot cross.
    bool run_active_ = false;
    int beeps_ = 0;
};

}  // namespace kestrun
