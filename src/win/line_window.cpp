// SPDX-License-Identifier: Apache-2.0
#include "win/line_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <richedit.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "text/strings.h"
#include "text/wide_text.h"
#include "win/resource_ids.h"

namespace kestrun {

namespace {

constexpr UINT_PTR kRefreshTimer = 200;
constexpr wchar_t kAreaClass[] = L"KestrunLineTiles";
constexpr wchar_t kTileClass[] = L"KestrunLineTile";

// A tile's face: a tint of its state's colour, so that passed and failed are seen from across
// the bench, and a frame in that colour.
COLORREF TileBackground(PortState state) {
    switch (state) {
        case PortState::Passed:
            return RGB(222, 242, 222);
        case PortState::Failed:
        case PortState::InUse:
            return RGB(252, 226, 220);
        default:
            return RGB(255, 255, 255);
    }
}

bool Marked(PortState state) {
    return state == PortState::Passed || state == PortState::Failed || state == PortState::InUse;
}

// The dialog's font `base` in another weight and size; in Chinese in a face that has the
// characters in every weight (the dialog font's own only reaches them in its regular weight).
HFONT FontLike(HFONT base, int weight, int percent, Language language) {
    LOGFONTW face{};
    if (GetObjectW(base, sizeof face, &face) == 0) {
        return nullptr;
    }
    face.lfWeight = weight;
    face.lfHeight = MulDiv(face.lfHeight, percent, 100);
    if (language == Language::Chinese) {
        std::fill(std::begin(face.lfFaceName), std::end(face.lfFaceName), L'\0');
        std::wstring_view(L"Microsoft YaHei UI").copy(face.lfFaceName, LF_FACESIZE - 1);
    }
    return CreateFontIndirectW(&face);
}

int LineHeight(HWND window, HFONT font) {
    HDC dc = GetDC(window);
    const HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(window, dc);
    return metrics.tmHeight + metrics.tmExternalLeading;
}

// The height of the text of `window` in its font, broken into lines at its line breaks and
// where it is wider than `width`; at least `line`.
int TextHeight(HWND window, int width, int line) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
        text.pop_back();  // a last line break opens no line
    }
    HDC dc = GetDC(window);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0)));
    RECT rect{0, 0, width, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(window, dc);
    return std::max(line, static_cast<int>(rect.bottom));
}

void DrawLine(HDC dc, const std::string& text, RECT rect, UINT format) {
    const std::wstring wide = WideFromUtf8(text);
    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &rect,
              format | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS | DT_VCENTER);
}

void SetText(HWND window, const std::string& text) {
    SetWindowTextW(window, WideFromUtf8(text).c_str());
}

// The header's first line: the job or the firmware, or the prompt for one.
std::string TitleLine(const LineHeader& header, Language language) {
    if (header.title.empty()) {
        return std::string(Text(StringId::SelectFirmwarePrompt, language));
    }
    return FilledText(header.job ? StringId::LineHeaderJob : StringId::LineHeaderFirmware, language,
                      {header.title});
}

// What a screen reader says of a tile, and what a program that reads the window finds: its
// name, chip line, state, elapsed time and counters, a line each.
std::string TileName(const PortTile& tile, Language language) {
    return FilledText(StringId::PortTileName, language, {tile.port}) + "\n" + tile.chip + "\n" +
           PortStateText(tile, language) + "\n" + ElapsedText(tile.seconds, language) + "\n" +
           CountsText(tile.counts, tile.units_per_hour, language);
}

}  // namespace

LineWindow::LineWindow(HidBus& bus, Clock& clock, const UpdaterImage& updater, Language language,
                       LineSettings settings)
    : language_(language),
      resources_(nullptr, language),
      operator_(std::make_unique<LineOperator>(bus, clock, updater, *this, std::move(settings))) {}

LineWindow::~LineWindow() {
    // The stations end first: nothing is posted to the window any more.
    operator_.reset();
    for (HICON icon : {app_icon_big_, app_icon_small_}) {
        if (icon != nullptr) {
            DestroyIcon(icon);
        }
    }
    for (HFONT font : {scaled_font_, bold_font_, title_font_, state_font_}) {
        if (font != nullptr) {
            DeleteObject(font);
        }
    }
}

void LineWindow::RegisterClasses(HINSTANCE instance) {
    WNDCLASSEXW area{};
    area.cbSize = sizeof area;
    area.lpfnWndProc = AreaProc;
    area.hInstance = instance;
    area.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    area.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    area.lpszClassName = kAreaClass;
    RegisterClassExW(&area);
    WNDCLASSEXW tile{};
    tile.cbSize = sizeof tile;
    tile.style = CS_DBLCLKS;
    tile.lpfnWndProc = TileProc;
    tile.hInstance = instance;
    tile.hCursor = LoadCursorW(nullptr, IDC_HAND);
    tile.lpszClassName = kTileClass;
    RegisterClassExW(&tile);
}

void LineWindow::Run(const std::optional<std::string>& firmware, bool start) {
    firmware_ = firmware;
    start_ = start;
    RegisterClasses(resources_.Module());
    RunDialog(resources_, IDD_LINE);
    // The window closes only once no run is under way (LineOperator says when): the stations
    // end with the operator.
    operator_.reset();
}

bool LineWindow::TakeKey(MSG& message) {
    // F5 starts the line, Shift+F5 stops it, wherever the focus is in the window.
    if (message.message == WM_KEYDOWN && message.wParam == VK_F5 &&
        (message.hwnd == dialog_ || IsChild(dialog_, message.hwnd))) {
        if (GetKeyState(VK_SHIFT) < 0) {
            operator_->OnStop();
        } else {
            operator_->OnStart();
        }
        return true;
    }
    if (offer_ != nullptr && IsDialogMessageW(offer_, &message)) {
        return true;
    }
    return IsDialogMessageW(dialog_, &message) != FALSE;
}

// ---- The dialog ----

INT_PTR LineWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG:
            InitDialog();
            return FALSE;  // InitDialog has given the focus
        case WM_COMMAND:
            OnCommand(LOWORD(wparam), HIWORD(wparam));
            return TRUE;
        case WM_SIZE:
            if (wparam != SIZE_MINIMIZED) {
                Layout();
            }
            return FALSE;
        case WM_GETMINMAXINFO:
            if (minimum_.cx != 0) {
                reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {minimum_.cx, minimum_.cy};
            }
            return FALSE;
        case WM_DPICHANGED: {
            const UINT dpi = HIWORD(wparam);
            if (dpi != 0 && dpi != dpi_) {
                minimum_ = {MulDiv(minimum_.cx, static_cast<int>(dpi), static_cast<int>(dpi_)),
                            MulDiv(minimum_.cy, static_cast<int>(dpi), static_cast<int>(dpi_))};
                ScaleFont(dialog_, dpi, dpi_, scaled_font_);
                dpi_ = dpi;
                MakeFonts();
                if (const auto* suggested = reinterpret_cast<const RECT*>(lparam)) {
                    SetWindowPos(dialog_, nullptr, suggested->left, suggested->top,
                                 suggested->right - suggested->left,
                                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                }
                Layout();
            }
            return TRUE;
        }
        case WM_QUERYENDSESSION:
            // A log-off in the middle of a run could leave its chip without working firmware:
            // it is held off while runs are under way.
            SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, operator_->RunsUnderWay() ? FALSE : TRUE);
            return TRUE;
        case WM_ENDSESSION:
            // The session ends all the same: the line stops, and the runs under way are let
            // finish for as long as Windows waits for this answer.
            if (wparam != FALSE) {
                RequestClose();
                ServeWhile([this] { return operator_->RunsUnderWay() || !ended_; });
                // The loop here took EndWindow's wake-up: the window's own loop waits for one.
                PostMessageW(dialog_, WM_NULL, 0, 0);
            }
            SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, 0);
            return TRUE;
        case WM_CTLCOLORSTATIC:
            if (reinterpret_cast<HWND>(lparam) == Item(IDC_LINE_NOTICE)) {
                const auto dc = reinterpret_cast<HDC>(wparam);
                SetTextColor(dc, Colour(kFailureRed));
                SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
                return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
            }
            return FALSE;
        case WM_TIMER:
            if (wparam == kRefreshTimer) {
                operator_->OnRefresh();
            }
            return TRUE;
        case PostedTasks::kMessage:
            posted_.Run();
            return TRUE;
        case WM_DESTROY:
            posted_.Target(nullptr);
            return FALSE;
        default:
            return FALSE;
    }
}

void LineWindow::InitDialog() {
    SetAppIcons(dialog_, resources_, app_icon_big_, app_icon_small_);
    SetText(dialog_, std::string(Text(StringId::LineTitle, language_)));
    SetText(Item(IDC_SELECT_FIRMWARE), std::string(Text(StringId::SelectFirmware, language_)));
    SetText(Item(IDC_LINE_START), std::string(Text(StringId::LineStart, language_)));
    SetText(Item(IDC_LINE_STOP), std::string(Text(StringId::LineStop, language_)));
    area_ = Item(IDC_LINE_TILES);
    SetWindowLongPtrW(area_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The area's name for screen readers: the window's title.
    SetText(area_, std::string(Text(StringId::LineTitle, language_)));
    dpi_ = GetDpiForWindow(dialog_);
    template_dpi_ = dpi_;
    MakeFonts();

    RECT frame{};
    GetWindowRect(dialog_, &frame);
    minimum_ = {(frame.right - frame.left) * 3 / 4, (frame.bottom - frame.top) * 3 / 4};
    Layout();
    posted_.Target(dialog_);
    SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_LINE_START)), TRUE);
    operator_->OnStartUp(firmware_);
    if (start_) {
        // After what the start-up posted (a firmware that cannot be loaded is told first).
        posted_.Post([this] { operator_->OnStart(); });
    }

    // Centred on the work area of its monitor, as a dialog starts.
    CentreOnWorkArea(dialog_);
}

void LineWindow::MakeFonts() {
    const HFONT base = BaseFont();
    for (HFONT* font : {&bold_font_, &title_font_, &state_font_}) {
        if (*font != nullptr) {
            DeleteObject(*font);
        }
    }
    bold_font_ = FontLike(base, FW_BOLD, 100, language_);
    title_font_ = FontLike(base, FW_BOLD, 150, language_);
    state_font_ = FontLike(base, FW_BOLD, 130, language_);
    SendMessageW(Item(IDC_LINE_TITLE), WM_SETFONT, reinterpret_cast<WPARAM>(title_font_), FALSE);
    SendMessageW(Item(IDC_LINE_TOTAL), WM_SETFONT, reinterpret_cast<WPARAM>(bold_font_), FALSE);
    for (const Tile& tile : tiles_) {
        SendMessageW(tile.progress, WM_SETFONT, reinterpret_cast<WPARAM>(base), FALSE);
    }
}

HFONT LineWindow::BaseFont() const {
    // The dialog's own until the window has been scaled; then the font made for the scale.
    return scaled_font_ != nullptr
               ? scaled_font_
               : reinterpret_cast<HFONT>(SendMessageW(dialog_, WM_GETFONT, 0, 0));
}

RECT LineWindow::Pixels(RECT units) const {
    // The dialog's units are those of the template's font at the scale it was made at.
    MapDialogRect(dialog_, &units);
    const auto scaled = [this](LONG value) {
        return static_cast<LONG>(
            MulDiv(value, static_cast<int>(dpi_), static_cast<int>(template_dpi_)));
    };
    return {scaled(units.left), scaled(units.top), scaled(units.right), scaled(units.bottom)};
}

void LineWindow::Layout() {
    if (area_ == nullptr) {
        return;
    }
    RECT client{};
    GetClientRect(dialog_, &client);
    // In dialog units, as the template has them: a margin, the buttons' size.
    const RECT units = Pixels({4, 16, 62, 10});
    const int margin = units.left;
    const int button_width = units.right;
    const int button_height = units.top;
    const int line = units.bottom;
    const int title = LineHeight(dialog_, title_font_);
    const int buttons_left = client.right - margin - 3 * button_width - 2 * margin;
    HDWP moves = BeginDeferWindowPos(10);
    const auto place = [&](int id, int x, int y, int width, int height) {
        if (moves != nullptr) {
            moves = DeferWindowPos(moves, Item(id), nullptr, x, y, std::max(width, 0), height,
                                   SWP_NOZORDER | SWP_NOACTIVATE);
        }
    };
    // Beside the buttons, then below them the window's whole width.
    const auto width_at = [&](int top) {
        return top < margin + button_height ? buttons_left - 2 * margin
                                            : static_cast<int>(client.right) - 2 * margin;
    };
    int y = margin;
    place(IDC_LINE_TITLE, margin, y, width_at(y), title);
    y += title;
    for (int id : {IDC_LINE_HASH, IDC_LINE_TOTAL, IDC_LINE_TODAY, IDC_LINE_STATE}) {
        place(id, margin, y, width_at(y), line);
        y += line;
    }
    // The notice takes room only while there is one, as many lines as its text needs (the end
    // of a replay names two requests).
    if (IsWindowVisible(Item(IDC_LINE_NOTICE))) {
        const int height = TextHeight(Item(IDC_LINE_NOTICE), width_at(y), line);
        place(IDC_LINE_NOTICE, margin, y, width_at(y), height);
        y += height;
    }
    int x = buttons_left;
    for (int id : {IDC_SELECT_FIRMWARE, IDC_LINE_START, IDC_LINE_STOP}) {
        place(id, x, margin, button_width, button_height);
        x += button_width + margin;
    }
    y += margin / 2;
    place(IDC_LINE_TILES, margin, y, client.right - 2 * margin, client.bottom - y - margin);
    if (moves != nullptr) {
        EndDeferWindowPos(moves);
    }
    LayoutTiles();
}

void LineWindow::LayoutTiles() {
    const RECT units = Pixels({4, 0, 150, 0});
    gap_ = units.left;
    const int line = LineHeight(dialog_, BaseFont());
    const int state = LineHeight(dialog_, state_font_);
    // A line each for port and time, chip, progress bar and counters, the state's larger line,
    // with room around.
    tile_size_.cy = 2 * gap_ + 4 * line + state;
    RECT room{};
    GetClientRect(area_, &room);
    const int width = static_cast<int>(room.right) - gap_;
    const int narrowest = static_cast<int>(units.right);
    columns_ = std::max(1, width / (narrowest + gap_));
    tile_size_.cx = std::max(narrowest / 2, width / columns_ - gap_);
    const int rows = (static_cast<int>(tiles_.size()) + columns_ - 1) / columns_;
    const int height = gap_ + rows * (tile_size_.cy + gap_);
    scroll_ = std::clamp(scroll_, 0, std::max(0, height - static_cast<int>(room.bottom)));
    SCROLLINFO bar{};
    bar.cbSize = sizeof bar;
    bar.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    bar.nMax = height - 1;
    bar.nPage = static_cast<UINT>(std::max<LONG>(room.bottom, 0));
    bar.nPos = scroll_;
    SetScrollInfo(area_, SB_VERT, &bar, TRUE);
    HDWP moves = BeginDeferWindowPos(static_cast<int>(2 * tiles_.size()));
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const int column = static_cast<int>(i) % columns_;
        const int row = static_cast<int>(i) / columns_;
        if (moves != nullptr) {
            moves = DeferWindowPos(moves, tiles_[i].window, nullptr,
                                   gap_ + column * (tile_size_.cx + gap_),
                                   gap_ + row * (tile_size_.cy + gap_) - scroll_, tile_size_.cx,
                                   tile_size_.cy, SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    if (moves != nullptr) {
        EndDeferWindowPos(moves);
    }
    // The progress bar of each tile, under its state line.
    for (const Tile& tile : tiles_) {
        MoveWindow(tile.progress, gap_, gap_ + 2 * line + state + line / 8,
                   tile_size_.cx - 2 * gap_, line * 3 / 4, TRUE);
    }
}

void LineWindow::Scroll(int code, int amount) {
    SCROLLINFO bar{};
    bar.cbSize = sizeof bar;
    bar.fMask = SIF_ALL;
    GetScrollInfo(area_, SB_VERT, &bar);
    const int step = tile_size_.cy + gap_;
    int position = scroll_;
    switch (code) {
        case SB_LINEUP:
            position -= step;
            break;
        case SB_LINEDOWN:
            position += step;
            break;
        case SB_PAGEUP:
            position -= static_cast<int>(bar.nPage);
            break;
        case SB_PAGEDOWN:
            position += static_cast<int>(bar.nPage);
            break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
            position = bar.nTrackPos;
            break;
        case SB_TOP:
            position = 0;
            break;
        case SB_BOTTOM:
            position = bar.nMax;
            break;
        default:  // a wheel's turn, in pixels
            position += amount;
            break;
    }
    position = std::clamp(position, 0, std::max(0, bar.nMax + 1 - static_cast<int>(bar.nPage)));
    if (position != scroll_) {
        scroll_ = position;
        LayoutTiles();
    }
}

void LineWindow::OnCommand(int id, int code) {
    switch (id) {
        case IDOK:
            // Enter on the window: its default button (Start or Stop, as the line stands).
            if (HWND focus = GetFocus(); focus != nullptr && GetParent(focus) == area_) {
                return;  // the tiles take Enter themselves
            }
            OnCommand(run_ == LineRun::Stopped ? IDC_LINE_START : IDC_LINE_STOP, BN_CLICKED);
            return;
        case IDCANCEL:
            RequestClose();
            return;
        case IDC_SELECT_FIRMWARE:
            if (code == BN_CLICKED) {
                SelectFirmware();
            }
            return;
        case IDC_LINE_START:
            if (code == BN_CLICKED && IsWindowEnabled(Item(IDC_LINE_START))) {
                operator_->OnStart();
            }
            return;
        case IDC_LINE_STOP:
            if (code == BN_CLICKED && IsWindowEnabled(Item(IDC_LINE_STOP))) {
                operator_->OnStop();
            }
            return;
        default:
            return;
    }
}

void LineWindow::RequestClose() {
    if (operator_->OnCloseRequest()) {
        EndWindow();
    }
}

void LineWindow::SelectFirmware() {
    if (!operator_->OnSelectFirmware()) {
        return;
    }
    if (const auto file = ChooseFile(dialog_, resources_.String(105),
                                     L"Firmware (*.bin, *.hex)\0*.bin;*.hex\0")) {
        operator_->OnFirmwareChosen(*file);
    }
}

// ---- The tiles ----

LRESULT CALLBACK LineWindow::AreaProc(HWND area, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<LineWindow*>(GetWindowLongPtrW(area, GWLP_USERDATA));
    if (self != nullptr) {
        switch (message) {
            case WM_VSCROLL:
                self->Scroll(LOWORD(wparam));
                return 0;
            case WM_MOUSEWHEEL:
                self->Scroll(-1, -GET_WHEEL_DELTA_WPARAM(wparam) *
                                     (self->tile_size_.cy + self->gap_) / WHEEL_DELTA);
                return 0;
            case WM_SIZE:
                self->LayoutTiles();
                return 0;
            case WM_SETFOCUS:
                // Tabbed into the area itself: its tile in the Tab order.
                if (!self->tiles_.empty()) {
                    self->FocusTile(self->focus_);
                }
                return 0;
            default:
                break;
        }
    }
    return DefWindowProcW(area, message, wparam, lparam);
}

LRESULT CALLBACK LineWindow::TileProc(HWND tile, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<LineWindow*>(GetWindowLongPtrW(tile, GWLP_USERDATA));
    const auto index = static_cast<std::size_t>(GetDlgCtrlID(tile) - IDC_LINE_TILE);
    if (self == nullptr || index >= self->tiles_.size()) {
        return DefWindowProcW(tile, message, wparam, lparam);
    }
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            HDC dc = BeginPaint(tile, &paint);
            RECT area{};
            GetClientRect(tile, &area);
            // Drawn off the screen first: no flicker at ten repaints a second.
            HDC memory = CreateCompatibleDC(dc);
            HBITMAP bitmap = CreateCompatibleBitmap(dc, area.right, area.bottom);
            const HGDIOBJ old = SelectObject(memory, bitmap);
            self->PaintTile(index, memory, area);
            BitBlt(dc, 0, 0, area.right, area.bottom, memory, 0, 0, SRCCOPY);
            SelectObject(memory, old);
            DeleteObject(bitmap);
            DeleteDC(memory);
            EndPaint(tile, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
            InvalidateRect(tile, nullptr, FALSE);
            return 0;
        case WM_GETDLGCODE:
            // The arrows move between the tiles; Enter and Space open the log.
            if (lparam != 0) {
                const auto* key = reinterpret_cast<const MSG*>(lparam);
                if (key->message == WM_KEYDOWN && key->wParam == VK_RETURN) {
                    return DLGC_WANTARROWS | DLGC_WANTMESSAGE;
                }
            }
            return DLGC_WANTARROWS;
        case WM_KEYDOWN:
            if (wparam == VK_RETURN || wparam == VK_SPACE) {
                self->OpenLog(index);
            } else if (const auto next = self->TileFrom(index, static_cast<UINT>(wparam))) {
                self->FocusTile(*next);
            }
            return 0;
        case WM_LBUTTONDOWN:
            self->FocusTile(index);
            return 0;
        case WM_LBUTTONUP:
            if (GetFocus() == tile) {
                self->OpenLog(index);
            }
            return 0;
        default:
            return DefWindowProcW(tile, message, wparam, lparam);
    }
}

std::optional<std::size_t> LineWindow::TileFrom(std::size_t from, UINT key) const {
    const auto count = static_cast<long>(tiles_.size());
    const auto columns = static_cast<long>(columns_);
    RECT room{};
    GetClientRect(area_, &room);
    const long rows_in_page =
        std::max<long>(1, room.bottom / std::max<long>(1, tile_size_.cy + gap_));
    long to = static_cast<long>(from);
    switch (key) {
        case VK_LEFT:
            to -= 1;
            break;
        case VK_RIGHT:
            to += 1;
            break;
        case VK_UP:
            to -= columns;
            break;
        case VK_DOWN:
            to += columns;
            break;
        case VK_PRIOR:
            to = std::max(to % columns, to - rows_in_page * columns);
            break;
        case VK_NEXT:
            to = std::min(count - 1, to + rows_in_page * columns);
            break;
        case VK_HOME:
            to = 0;
            break;
        case VK_END:
            to = count - 1;
            break;
        default:
            return std::nullopt;
    }
    if (to < 0 || to >= count) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(to);
}

void LineWindow::FocusTile(std::size_t index) {
    if (index >= tiles_.size()) {
        return;
    }
    // One tile in the Tab order: the one last used.
    if (focus_ < tiles_.size() && focus_ != index) {
        SetWindowLongPtrW(tiles_[focus_].window, GWL_STYLE,
                          GetWindowLongPtrW(tiles_[focus_].window, GWL_STYLE) & ~WS_TABSTOP);
    }
    focus_ = index;
    SetWindowLongPtrW(tiles_[index].window, GWL_STYLE,
                      GetWindowLongPtrW(tiles_[index].window, GWL_STYLE) | WS_TABSTOP);
    // Into sight.
    RECT room{};
    GetClientRect(area_, &room);
    const int top = gap_ + static_cast<int>(index) / columns_ * (tile_size_.cy + gap_);
    if (top - gap_ < scroll_) {
        Scroll(-1, top - gap_ - scroll_);
    } else if (top + tile_size_.cy + gap_ > scroll_ + room.bottom) {
        Scroll(-1, top + tile_size_.cy + gap_ - room.bottom - scroll_);
    }
    SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(tiles_[index].window), TRUE);
}

void LineWindow::PaintTile(std::size_t index, HDC dc, const RECT& area) {
    const PortTile& tile = tiles_[index].shown;
    const HBRUSH face = CreateSolidBrush(TileBackground(tile.state));
    FillRect(dc, &area, face);
    DeleteObject(face);
    // The frame: thick in the state's colour once a run has ended, thin and grey otherwise.
    const int frame = Marked(tile.state) ? std::max(3, gap_ / 2) : 1;
    const HBRUSH pen = CreateSolidBrush(Marked(tile.state) ? Colour(PortStateColour(tile.state))
                                                           : GetSysColor(COLOR_BTNSHADOW));
    for (int i = 0; i < frame; ++i) {
        const RECT ring{area.left + i, area.top + i, area.right - i, area.bottom - i};
        FrameRect(dc, &ring, pen);
    }
    DeleteObject(pen);
    if (GetFocus() == tiles_[index].window) {
        RECT focus = area;
        InflateRect(&focus, -frame - 2, -frame - 2);
        DrawFocusRect(dc, &focus);
    }

    SetBkMode(dc, TRANSPARENT);
    const HFONT font = BaseFont();
    const int line = LineHeight(dialog_, font);
    const int state = LineHeight(dialog_, state_font_);
    RECT row{area.left + gap_, area.top + gap_, area.right - gap_, area.top + gap_ + line};
    const HGDIOBJ old = SelectObject(dc, bold_font_);
    SetTextColor(dc, Colour(kBlack));
    DrawLine(dc, FilledText(StringId::PortTileName, language_, {tile.port}), row, DT_LEFT);
    SelectObject(dc, font);
    DrawLine(dc, ElapsedText(tile.seconds, language_), row, DT_RIGHT);
    OffsetRect(&row, 0, line);
    DrawLine(dc, tile.chip, row, DT_LEFT);
    OffsetRect(&row, 0, line);
    row.bottom = row.top + state;
    SelectObject(dc, state_font_);
    SetTextColor(dc, Colour(PortStateColour(tile.state)));
    DrawLine(dc, PortStateText(tile, language_), row, DT_LEFT);
    // The progress bar is the tile's child on the next line; the counters under it.
    row.top = row.bottom + line;
    row.bottom = row.top + line;
    SelectObject(dc, font);
    SetTextColor(dc, Colour(kBlack));
    DrawLine(dc, CountsText(tile.counts, tile.units_per_hour, language_), row, DT_LEFT);
    SelectObject(dc, old);
}

// ---- The log of a tile's run ----

void LineWindow::OpenLog(std::size_t index) {
    if (index >= tiles_.size() || log_tile_) {
        return;
    }
    log_tile_ = index;
    DialogBoxIndirectParamW(resources_.Module(), resources_.Dialog(IDD_LINE_LOG), dialog_, LogProc,
                            reinterpret_cast<LPARAM>(this));
    log_tile_.reset();
    log_ = nullptr;
    log_lines_.clear();
    if (index < tiles_.size()) {
        SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(tiles_[index].window), TRUE);
    }
}

void LineWindow::UpdateLog() {
    if (!log_tile_ || log_ == nullptr) {
        return;
    }
    const std::vector<LogLine> lines = operator_->LogOf(*log_tile_);
    const bool follows = lines.size() >= log_lines_.size() &&
                         std::equal(log_lines_.begin(), log_lines_.end(), lines.begin());
    std::size_t from = log_lines_.size();
    if (!follows) {
        SetWindowTextW(log_, L"");  // another run's log
        from = 0;
    }
    for (std::size_t i = from; i < lines.size(); ++i) {
        AppendColoured(log_, lines[i].text, lines[i].colour, i + 1 == lines.size());
    }
    log_lines_ = lines;
}

INT_PTR CALLBACK LineWindow::LogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<LineWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            SetWindowLongPtrW(dialog, DWLP_USER, lparam);
            self = reinterpret_cast<LineWindow*>(lparam);
            const std::size_t index = *self->log_tile_;
            SetText(dialog, FilledText(StringId::PortLogTitle, self->language_,
                                       {self->tiles_[index].shown.port}));
            SetText(GetDlgItem(dialog, IDOK), std::string(Text(StringId::Ok, self->language_)));
            self->log_ = GetDlgItem(dialog, IDC_LOG);
            PrepareLog(self->log_, self->language_);
            self->UpdateLog();
            CentreOver(dialog, self->dialog_);
            return TRUE;
        }
        case WM_SIZE: {
            // The log fills the dialog above its button, which keeps to the corner.
            RECT client{};
            GetClientRect(dialog, &client);
            RECT units{4, 14, 50, 4};
            MapDialogRect(dialog, &units);
            HWND ok = GetDlgItem(dialog, IDOK);
            MoveWindow(ok, client.right - units.left - units.right,
                       client.bottom - units.left - units.top, units.right, units.top, TRUE);
            MoveWindow(GetDlgItem(dialog, IDC_LOG), units.left, units.left,
                       client.right - 2 * units.left, client.bottom - 3 * units.left - units.top,
                       TRUE);
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
                EndDialog(dialog, LOWORD(wparam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// ---- The offer to close ----

INT_PTR CALLBACK LineWindow::OfferProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<LineWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, DWLP_USER, lparam);
            return TRUE;
        case WM_COMMAND: {
            const int id = LOWORD(wparam);
            if (self != nullptr && (id == IDYES || id == IDNO || id == IDCANCEL)) {
                self->WithdrawCloseOffer();
                self->operator_->OnCloseOffer(id == IDYES);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// ---- LineView ----

void LineWindow::Post(std::function<void()> task) {
    posted_.Post(std::move(task));
}

void LineWindow::Notice(const std::string& text) {
    Post([this, text] {
        SetText(Item(IDC_LINE_NOTICE), text);
        ShowWindow(Item(IDC_LINE_NOTICE), SW_SHOW);
        Layout();
    });
}

void LineWindow::SetHeader(const LineHeader& header) {
    SetText(Item(IDC_LINE_TITLE), TitleLine(header, language_));
    SetText(Item(IDC_LINE_HASH),
            header.hash.empty() ? std::string()
                                : FilledText(StringId::LineHeaderHash, language_, {header.hash}));
    SetText(Item(IDC_LINE_TOTAL),
            FilledText(StringId::LineHeaderTotal, language_,
                       {CountsText(header.total, header.units_per_hour, language_)}));
    SetText(Item(IDC_LINE_TODAY), header.today ? FilledText(StringId::LineHeaderToday, language_,
                                                            {CountsText(*header.today, language_)})
                                               : std::string());
}

void LineWindow::SetTile(std::size_t index, const PortTile& tile) {
    if (index > tiles_.size()) {
        return;
    }
    if (index == tiles_.size()) {
        Tile added;
        added.window = CreateWindowExW(
            0, kTileClass, nullptr,
            WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | (index == 0 ? WS_TABSTOP : 0), 0, 0, 0, 0,
            area_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_LINE_TILE + index)),
            resources_.Module(), nullptr);
        SetWindowLongPtrW(added.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        added.progress = CreateWindowExW(
            0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, added.window,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_TILE_PROGRESS)), resources_.Module(),
            nullptr);
        SendMessageW(added.progress, PBM_SETRANGE32, 0, 100);
        tiles_.push_back(added);
        LayoutTiles();
    }
    Tile& shown = tiles_[index];
    shown.shown = tile;
    SetText(shown.window, TileName(tile, language_));
    SetText(shown.progress, FilledText(StringId::PortTileName, language_, {tile.port}));
    const int percent = tile.state == PortState::Running  ? tile.percent
                        : tile.state == PortState::Passed ? 100
                                                          : 0;
    SendMessageW(shown.progress, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
    InvalidateRect(shown.window, nullptr, FALSE);
    if (log_tile_ == index) {
        UpdateLog();
    }
}

void LineWindow::SetRun(LineRun run) {
    run_ = run;
    // Enter presses Start while the line is stopped, Stop while it runs or stops.
    const int default_button = run == LineRun::Stopped ? IDC_LINE_START : IDC_LINE_STOP;
    const int other = run == LineRun::Stopped ? IDC_LINE_STOP : IDC_LINE_START;
    SendMessageW(dialog_, DM_SETDEFID, static_cast<WPARAM>(default_button), 0);
    SendMessageW(Item(other), BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    SendMessageW(Item(default_button), BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    SetText(Item(IDC_LINE_STATE), run == LineRun::Stopping
                                      ? std::string(Text(StringId::LineStopping, language_))
                                      : std::string());
}

void LineWindow::EnableControl(LineControl control, bool enable) {
    int id = IDC_SELECT_FIRMWARE;
    switch (control) {
        case LineControl::Start:
            id = IDC_LINE_START;
            break;
        case LineControl::Stop:
            id = IDC_LINE_STOP;
            break;
        case LineControl::SelectFirmware:
            id = IDC_SELECT_FIRMWARE;
            break;
    }
    HWND button = Item(id);
    if (!enable && GetFocus() == button) {
        // A disabled button with the focus would leave the keyboard dead: once the operator's
        // calls of this moment are through, the default button takes it (Stop when the line
        // has just started, Start when it has stopped).
        SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(area_), TRUE);
        if (!refocus_) {
            refocus_ = true;
            posted_.Post([this] {
                refocus_ = false;
                HWND target = Item(run_ == LineRun::Stopped ? IDC_LINE_START : IDC_LINE_STOP);
                if (IsWindowEnabled(target)) {
                    SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(target), TRUE);
                }
            });
        }
    }
    EnableWindow(button, enable ? TRUE : FALSE);
}

void LineWindow::RunEnded(std::size_t, bool passed) {
    // The single-chip window's beep on success; the system's error sound on failure.
    MessageBeep(passed ? MB_OK : MB_ICONHAND);
}

void LineWindow::ShowMessage(const std::string& text) {
    MessageOver(dialog_, text);
}

void LineWindow::OfferClose(const std::string& text) {
    if (offer_ == nullptr) {
        offer_ =
            CreateDialogIndirectParamW(resources_.Module(), resources_.Dialog(IDD_LINE_CLOSE_OFFER),
                                       dialog_, OfferProc, reinterpret_cast<LPARAM>(this));
        if (offer_ == nullptr) {
            return;
        }
        SetText(GetDlgItem(offer_, IDYES),
                std::string(Text(StringId::LineCloseWhenDone, language_)));
        SetText(GetDlgItem(offer_, IDNO), std::string(Text(StringId::LineKeepOpen, language_)));
    }
    SetText(GetDlgItem(offer_, IDC_NOTICE_TEXT), text);
    CentreOver(offer_, dialog_);
    ShowWindow(offer_, SW_SHOW);
    SetActiveWindow(offer_);
    SetFocus(GetDlgItem(offer_, IDYES));
}

void LineWindow::WithdrawCloseOffer() {
    if (offer_ != nullptr) {
        DestroyWindow(offer_);
        offer_ = nullptr;
    }
}

void LineWindow::StartRefresh(std::chrono::milliseconds period) {
    const auto ms = static_cast<UINT>(period.count());
    if (refresh_period_ == ms) {
        return;  // goes on as it is
    }
    refresh_period_ = ms;
    SetTimer(dialog_, kRefreshTimer, ms, nullptr);
}

void LineWindow::StopRefresh() {
    if (refresh_period_) {
        refresh_period_.reset();
        KillTimer(dialog_, kRefreshTimer);
    }
}

void LineWindow::Close() {
    EndWindow();
}

}  // namespace kestrun
