// SPDX-License-Identifier: Apache-2.0
// The production view (kestrun --line): the header with the firmware or job and the totals,
// Select Firmware, Start and Stop, and a tile per USB port in the order the ports appeared. A
// view of the line operator: the controls forward their events to it and show what it says.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operator/line_operator.h"
#include "operator/line_view.h"

class QGridLayout;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

namespace kestrun {

class LogPane;
class PortTileWidget;

class LineWindow : public QDialog, private LineView {
    Q_OBJECT

  public:
    // `bus`, `clock` and `updater` must outlive the window, and so must the sinks of
    // `settings`. `firmware` (UTF-8 path; with a job, the job's firmware file) is loaded once
    // the window serves its events; with `start` the line then starts at once.
    LineWindow(HidBus& bus, Clock& clock, const UpdaterImage& updater, LineSettings settings,
               const std::optional<std::string>& firmware = std::nullopt, bool start = false);
    ~LineWindow() override;

    // The behaviour behind the window.
    LineOperator& Op() { return operator_; }
    // Message boxes and the offer to close go to `sink` instead of the screen (for tests).
    void SetMessageSink(std::function<void(const QString&)> sink);
    const std::vector<PortTileWidget*>& TileWidgets() const { return tiles_; }
    int Beeps() const { return beeps_; }
    int FailureSounds() const { return failure_sounds_; }
    // A note for the operator (the records wait in the spool, the trace cannot be written), in
    // failure red under the controls; from any thread.
    void Notice(const std::string& text);
    // The log window of tile `index`, opened as a click on the tile opens it.
    QDialog* OpenLog(std::size_t index);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  public slots:
    void done(int result) override;

  private:
    void SelectFirmware();
    void MoveFocus(std::size_t from, int columns, int rows);
    void FillLog(std::size_t index);

    // LineView
    void Post(std::function<void()> task) override;
    void SetHeader(const LineHeader& header) override;
    void SetTile(std::size_t index, const PortTile& tile) override;
    void SetRun(LineRun run) override;
    void EnableControl(LineControl control, bool enable) override;
    void RunEnded(std::size_t index, bool passed) override;
    void ShowMessage(const std::string& text) override;
    void OfferClose(const std::string& text) override;
    void WithdrawCloseOffer() override;
    void StartRefresh(std::chrono::milliseconds period) override;
    void StopRefresh() override;
    void Close() override;

    QLabel* title_ = nullptr;
    QLabel* hash_ = nullptr;
    QLabel* totals_ = nullptr;
    QLabel* today_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* select_firmware_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QTimer* refresh_ = nullptr;
    std::vector<PortTileWidget*> tiles_;
    // The log window and the tile whose log it shows.
    QPointer<QDialog> log_window_;
    LogPane* log_pane_ = nullptr;
    std::size_t log_index_ = 0;
    std::vector<LogLine> log_shown_;
    QPointer<QMessageBox> offer_;
    std::function<void(const QString&)> message_sink_;
    bool closing_ = false;
    int beeps_ = 0;
    int failure_sounds_ = 0;
    // Last: made once the controls exist, gone before them.
    LineOperator operator_;
};

}  // namespace kestrun
