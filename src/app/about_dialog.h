// SPDX-License-Identifier: Apache-2.0
// The About box: the application icon, the name line (string 121), a second line and OK.
#pragma once

#include <QDialog>

namespace kestrun {

class AboutDialog : public QDialog {
    Q_OBJECT

  public:
    explicit AboutDialog(QWidget* parent);
};

}  // namespace kestrun
