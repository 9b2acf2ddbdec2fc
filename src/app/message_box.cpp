// SPDX-License-Identifier: Apache-2.0
#include "app/message_box.h"

#include <QApplication>
#include <QMessageBox>

namespace kestrun {

void ShowWarningBox(QWidget* parent, const std::function<void(const QString&)>& sink,
                    const QString& text) {
    if (sink) {
        sink(text);
        return;
    }
    // exec() runs its own event loop until the box closes, so the box can live on the stack, while
    // timers and queued calls still run meanwhile.
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("messageBox"));
    box.exec();
}

}  // namespace kestrun
