// SPDX-License-Identifier: Apache-2.0
// The production view on Windows (kestrun.exe --line): the dialog of template IDD_LINE as a
// view of the line operator. A header with the firmware and the totals, Select Firmware, Start
// and Stop, and a tile per USB port in the operator's order; a tile opens the log of its last
// run. It forwards the operator's clicks and keys, the refresh timer and the close requests to
// LineOperator and shows what LineOperator tells it; it decides nothing itself.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operator/line_operator.h"
#include "operator/line_view.h"
#include "win/win_common.h"
#include "win/win_resources.h"

namespace kestrun {

class LineWindow final : public LineView, private DialogWindow {
  public:
    // `bus`, `clock` and `updater` must outlive the window, and so must the sinks of
    // `settings`.
    LineWindow(HidBus& bus, Clock& clock, const UpdaterImage& updater, Language language,
               LineSettings settings);
    ~LineWindow() override;
    LineWindow(const LineWindow&) = delete;
    LineWindow& operator=(const LineWindow&) = delete;

    // Runs the window until it is closed; `firmware` (UTF-8) is loaded at start as if chosen,
    // and with `start` the line starts at once. Returns once the window is gone and no run
    // goes on any more: the line operator has gone with the stations.
    void Run(const std::optional<std::string>& firmware, bool start);
    // The behaviour behind the window, until Run returns.
    LineOperator& Op() { return *operator_; }
    // A notice under the header, in red, until the next one (the trace or the records cannot
    // be written); any thread.
    void Notice(const std::string& text);

    // LineView.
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

  private:
    struct Tile {
        HWND window = nullptr;
        HWND progress = nullptr;
        PortTile shown;
    };

    static LRESULT CALLBACK AreaProc(HWND area, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK TileProc(HWND tile, UINT message, WPARAM wparam, LPARAM lparam);
    static INT_PTR CALLBACK LogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
    static INT_PTR CALLBACK OfferProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
    static void RegisterClasses(HINSTANCE instance);

    INT_PTR Handle(UINT message, WPARAM wparam, LPARAM lparam) override;
    void InitDialog();
    void OnCommand(int id, int code);
    void RequestClose();
    void SelectFirmware();
    // F5 and Shift+F5, and the dialogs' own keys of the window and of the offer to close.
    bool TakeKey(MSG& message) override;
    // Fonts and places at the window's scale: the header's, the buttons' and the tiles'.
    void MakeFonts();
    // The font of the controls and the tiles' text at the window's scale.
    HFONT BaseFont() const;
    // `units` (dialog units of the template) in pixels at the window's scale.
    RECT Pixels(RECT units) const;
    void Layout();
    void LayoutTiles();
    void Scroll(int code, int amount = 0);
    // Brings tile `index` into sight and gives it the keyboard focus (the only tile in the
    // Tab order).
    void FocusTile(std::size_t index);
    // The tile `steps` away from `from` in the direction of `key` (arrows, Home, End, Page).
    std::optional<std::size_t> TileFrom(std::size_t from, UINT key) const;
    void PaintTile(std::size_t index, HDC dc, const RECT& area);
    void OpenLog(std::size_t index);
    // The open log shows the lines of tile `index` as they stand now.
    void UpdateLog();
    HWND Item(int id) const { return GetDlgItem(dialog_, id); }

    const Language language_;
    const WinResources resources_;
    std::unique_ptr<LineOperator> operator_;
    std::optional<std::string> firmware_;
    bool start_ = false;

    HWND area_ = nullptr;
    HWND offer_ = nullptr;
    HICON app_icon_big_ = nullptr;
    HICON app_icon_small_ = nullptr;
    HFONT scaled_font_ = nullptr;  // the dialog's font at another scale than the template's
    HFONT bold_font_ = nullptr;
    HFONT title_font_ = nullptr;
    HFONT state_font_ = nullptr;
    UINT dpi_ = 96;
    UINT template_dpi_ = 96;  // the scale the dialog was made at
    SIZE minimum_{};          // the window's size at start: its smallest
    std::vector<Tile> tiles_;
    std::size_t focus_ = 0;  // the tile in the Tab order
    int columns_ = 1;
    SIZE tile_size_{};
    int gap_ = 0;
    int scroll_ = 0;  // pixels of the tiles' area scrolled out at the top
    LineRun run_ = LineRun::Stopped;
    std::optional<UINT> refresh_period_;

    // The log dialog while it is open: its tile, its rich edit, the lines it shows.
    std::optional<std::size_t> log_tile_;
    HWND log_ = nullptr;
    std::vector<LogLine> log_lines_;

    // The focus is to go to the default button (it was on a button just disabled).
    bool refocus_ = false;
    PostedTasks posted_;
};

}  // namespace kestrun
