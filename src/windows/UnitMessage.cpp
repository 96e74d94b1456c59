#include "windows/UnitMessage.h"

#include "windows/desktopfont.h"
#include "windows/Unit1.h"

#include <QKeyEvent>

TfrmMessage *frmMessage = nullptr;

namespace {

constexpr int AboutFontPixelSize = 12;

} // namespace

TfrmMessage *MessageWindow()
{
    if (!frmMessage)
        frmMessage = new TfrmMessage(Form1);
    return frmMessage;
}

TfrmMessage::TfrmMessage(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setupUi(this);
    // No .ui counterparts: the label's font height in pixels, the fixed
    // dialog size and the text's CR LF line breaks; the font, the label and
    // the dialog grow with a larger desktop font.
    SetDesignedFontPixelSize(Label1, AboutFontPixelSize);
    const QRect label = Label1->geometry();
    Label1->setGeometry(FollowingDesktopFont(label.x()), FollowingDesktopFont(label.y()),
                        FollowingDesktopFont(label.width()), FollowingDesktopFont(label.height()));
    setFixedSize(FollowingDesktopFont(width()), FollowingDesktopFont(height()));
    Label1->setText(AboutText());
}

QString TfrmMessage::AboutText()
{
    return QStringList{
        QStringLiteral("Chipnote 1.0"),
        QStringLiteral("SIM kártya nyilvántartó."),
        QStringLiteral("© 2026 Chipnote"),
        QStringLiteral("Ingyenes (freeware)."),
        QString(),
        QStringLiteral("www.chipnote.example"),
        QStringLiteral("info@chipnote.example"),
    }
        .join(QStringLiteral("\r\n"));
}

void TfrmMessage::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            accept();
            return;
        }
        break;
    default:
        break;
    }
    QDialog::keyPressEvent(event);
}
