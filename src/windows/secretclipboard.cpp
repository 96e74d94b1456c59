#include "windows/secretclipboard.h"

#include <QGuiApplication>
#include <QMimeData>

namespace {

// Data this process put there: the widgets copy through a plain QMimeData;
// data owned by another program arrives as a platform subclass.
bool FromThisProcess(const QClipboard *clipboard, QClipboard::Mode mode)
{
    if (clipboard->ownsClipboard() && mode == QClipboard::Clipboard)
        return true;
    if (clipboard->ownsSelection() && mode == QClipboard::Selection)
        return true;
    const QMimeData *data = clipboard->mimeData(mode);
    return data && data->metaObject() == &QMimeData::staticMetaObject;
}

} // namespace

SecretClipboard::SecretClipboard(int clearDelayMs, QObject *parent) : QObject(parent)
{
    for (QClipboard::Mode mode : {QClipboard::Clipboard, QClipboard::Selection}) {
        Held &held = HeldFor(mode);
        held.timer.setSingleShot(true);
        held.timer.setInterval(clearDelayMs);
        connect(&held.timer, &QTimer::timeout, this, [this, mode] { ClearIfOurs(mode); });
    }
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, &SecretClipboard::Changed);
}

SecretClipboard::~SecretClipboard()
{
    ClearIfOurs(QClipboard::Clipboard);
    ClearIfOurs(QClipboard::Selection);
}

void SecretClipboard::Changed(QClipboard::Mode mode)
{
    if (mode != QClipboard::Clipboard && mode != QClipboard::Selection)
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    Held &held = HeldFor(mode);
    const QMimeData *data = clipboard->mimeData(mode);
    if (!data || !FromThisProcess(clipboard, mode)) {
        held.active = false; // another program's data: never ours to clear
        held.timer.stop();
        return;
    }
    if (data->hasFormat(HintFormat))
        return; // already marked, by us
    auto *secret = new QMimeData;
    secret->setText(data->text());
    secret->setData(HintFormat, QByteArrayLiteral("secret"));
    held.active = true;
    held.text = secret->text();
    held.timer.start();
    clipboard->setMimeData(secret, mode);
}

bool SecretClipboard::StillOurs(QClipboard::Mode mode) const
{
    const Held &held = HeldFor(mode);
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QMimeData *data = clipboard->mimeData(mode);
    return held.active && data && FromThisProcess(clipboard, mode) && data->hasFormat(HintFormat) &&
           data->text() == held.text;
}

void SecretClipboard::ClearIfOurs(QClipboard::Mode mode)
{
    if (StillOurs(mode))
        QGuiApplication::clipboard()->clear(mode);
    HeldFor(mode).active = false;
}
