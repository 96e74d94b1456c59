#include "windows/UnitMessage.h"

#include "windows/Unit1.h"

#include <QKeyEvent>

TfrmMessage *frmMessage = nullptr;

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
    // dialog size and the text's CR LF line breaks.
    QFont font = Label1->font();
    font.setPixelSize(12);
    Label1->setFont(font);
    setFixedSize(size());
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
