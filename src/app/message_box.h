// SPDX-License-Identifier: Apache-2.0
// The windows' modal warning box, or the sink that tests give a window instead of it.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace kestrun {

// Shows `text` in a warning box over `parent` (object name "messageBox") and returns once the
// operator has closed it; with a `sink`, hands the text to it instead.
void ShowWarningBox(QWidget* parent, const std::function<void(const QString&)>& sink,
                    const QString& text);

}  // namespace kestrun
