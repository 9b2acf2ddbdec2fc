// SPDX-License-Identifier: Apache-2.0
// Ids of the Windows program's resources and of the controls of its dialog templates; read by
// the resource script and by the C++ code.
#pragma once

// Dialog templates: the About box, the main window, and the notice shown when the window is
// closed during a run.
#define IDD_ABOUT 100
#define IDD_MAIN 102
#define IDD_CLOSE_NOTICE 200
// The production view (--line): its window, the log of a tile's run, and the offer to close
// once the runs under way have ended.
#define IDD_LINE 104
#define IDD_LINE_LOG 106
#define IDD_LINE_CLOSE_OFFER 202

// Icons.
#define IDI_APP 128
#define IDI_LINKED 131
#define IDI_UNLINKED 132

// Controls of the main window.
#define IDC_SELECT_FIRMWARE 1000
#define IDC_FIRMWARE_PATH 1001
#define IDC_DEVICE_LIST 1002
#define IDC_REFRESH 1003
#define IDC_START 1004
#define IDC_PROGRESS 1005
#define IDC_AUTO_UPGRADE 1008
#define IDC_CLEAR 1009
#define IDC_VIEW_NOTES 1010
#define IDC_LOG 1015
// The status bar, created at start-up.
#define IDC_STATUS_BAR 0xE801

// Controls of the About box: the name line and the line below it.
#define IDC_ABOUT_NAME 1016
#define IDC_ABOUT_LINE 1017

// The close notice's text (also the text of the production view's offer to close).
#define IDC_NOTICE_TEXT 1101

// Controls of the production view: the header's lines (the job or firmware, its hash, the
// totals since the start and of today, the line's state, a notice in red), Start, Stop and
// Select Firmware
// (IDC_SELECT_FIRMWARE), and the area of the tiles. The tiles are its children, tile N with
// the id IDC_LINE_TILE + N, each with its progress bar as child IDC_TILE_PROGRESS.
#define IDC_LINE_TITLE 1200
#define IDC_LINE_HASH 1201
#define IDC_LINE_TOTAL 1202
#define IDC_LINE_TODAY 1203
#define IDC_LINE_STATE 1204
#define IDC_LINE_NOTICE 1207
#define IDC_LINE_START 1205
#define IDC_LINE_STOP 1206
#define IDC_LINE_TILES 1210
#define IDC_LINE_TILE 0x2000
#define IDC_TILE_PROGRESS 1

// The system menu's About entry.
#define IDM_ABOUT 0x0010
