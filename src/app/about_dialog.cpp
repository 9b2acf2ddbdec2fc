// SPDX-License-Identifier: Apache-2.0
#include "app/about_dialog.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "app/dialog_layout.h"
#include "app/qt_text.h"
#include "text/strings.h"

namespace kestrun {

// Builds a fixed-size box whose children are placed by hand in dialog units, with one set of
// coordinates for Chinese and one for other languages. The language is read once here, so a box
// already built keeps its texts and layout. OK ends it through accept().
AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutDialog"));
    const bool chinese = CurrentLanguage() == Language::Chinese;
    setWindowTitle(Q(Text(StringId::AboutCaption)));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    QFont dialog_font = font();
    dialog_font.setPointSize(8);
    setFont(dialog_font);
    // Measured from the 8-point font just set, so the layout scales with it. With an average width
    // of 6 and a height of 13, the 203 x 62 units below become 305 x 101 pixels.
    const DialogUnits du = DialogUnitsOf(dialog_font);

    QLabel* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setGeometry(du.ToPixels(14, 8, 20, 20));
    // The pixmap takes the label's size, so the geometry has to be set first.
    icon->setPixmap(QIcon(QStringLiteral(":/icons/kestrun.png")).pixmap(icon->size()));

    QLabel* name = new QLabel(Q(Text(StringId::AppTitle)), this);
    name->setObjectName(QStringLiteral("aboutName"));
    name->setTextFormat(Qt::PlainText);
    name->setGeometry(chinese ? du.ToPixels(42, 8, 144, 8) : du.ToPixels(42, 8, 154, 8));

    QLabel* line = new QLabel(Q(Text(StringId::AboutLine)), this);
    line->setObjectName(QStringLiteral("aboutLine"));
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    line->setGeometry(chinese ? du.ToPixels(42, 20, 152, 11) : du.ToPixels(42, 22, 154, 13));

    QPushButton* ok = new QPushButton(Q(Text(StringId::Ok)), this);
    ok->setObjectName(QStringLiteral("aboutOk"));
    ok->setDefault(true);
    ok->setGeometry(du.ToPixels(76, chinese ? 38 : 42, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    setFixedSize(chinese ? du.X(201) : du.X(203), chinese ? du.Y(59) : du.Y(62));
}

}  // namespace kestrun
