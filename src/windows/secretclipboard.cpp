#include "windows/secretclipboard.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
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

void SecretClipboard::Copy(const QString &text, QClipboard::Mode mode)
{
    // The hint is offered first: a compositor that keeps a copy of the first
    // format offered (as weston does, to restore it once the data is gone)
    // keeps the hint, never the code.
    auto *secret = new QMimeData;
    secret->setData(HintFormat, QByteArrayLiteral("secret"));
    secret->setText(text);
    QGuiApplication::clipboard()->setMimeData(secret, mode);
}

void SecretClipboard::Changed(QClipboard::Mode mode)
{
    if (mode != QClipboard::Clipboard && mode != QClipboard::Selection)
        return;
    QMetaObject::invokeMethod(
        this, [this, mode] { MarkAsSecret(mode); }, Qt::QueuedConnection);
}

void SecretClipboard::MarkAsSecret(QClipboard::Mode mode)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    Held &held = HeldFor(mode);
    const QMimeData *data = clipboard->mimeData(mode);
    if (!data || !FromThisProcess(clipboard, mode)) {
        held.active = false; // another program's data: never ours to clear
        held.timer.stop();
        return;
    }
    const bool marked = data->hasFormat(HintFormat);
    if (marked && held.active && held.text == data->text())
        return; // the data we marked, announced again
    held.active = true;
    held.text = data->text();
    held.timer.start();
    if (!marked)
        Copy(held.text, mode);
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

namespace {

void CopySelection(QLineEdit *line)
{
    if (line->hasSelectedText() && line->echoMode() == QLineEdit::Normal)
        SecretClipboard::Copy(line->selectedText());
}

void CutSelection(QLineEdit *line)
{
    if (line->isReadOnly() || !line->hasSelectedText() || line->echoMode() != QLineEdit::Normal)
        return;
    CopySelection(line);
    line->del(); // an edit the user can undo, as QLineEdit::cut makes it
}

// The editor's own context menu with its copy and cut commands redirected;
// they are known by their text, translated as the editor translates it.
void ShowContextMenu(QLineEdit *line, const QPoint &globalPos)
{
    QMenu *menu = line->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (QAction *action : menu->actions()) {
        const QString command = action->text().section(QLatin1Char('\t'), 0, 0);
        if (command == QLineEdit::tr("&Copy")) {
            action->disconnect();
            QObject::connect(action, &QAction::triggered, line, [line] { CopySelection(line); });
        } else if (command == QLineEdit::tr("Cu&t")) {
            action->disconnect();
            QObject::connect(action, &QAction::triggered, line, [line] { CutSelection(line); });
        }
    }
    menu->popup(globalPos);
}

} // namespace

bool SecretCopyFilter::eventFilter(QObject *watched, QEvent *event)
{
    auto *line = qobject_cast<QLineEdit *>(watched);
    if (!line)
        return false;
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Copy)) {
            CopySelection(line);
            return true;
        }
        if (key->matches(QKeySequence::Cut)) {
            CutSelection(line);
            return true;
        }
    } else if (event->type() == QEvent::ContextMenu) {
        ShowContextMenu(line, static_cast<QContextMenuEvent *>(event)->globalPos());
        return true;
    }
    return false;
}
