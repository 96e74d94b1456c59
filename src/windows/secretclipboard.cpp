#include "windows/secretclipboard.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>

namespace {

// The data Copy put on the clipboard and on the selection last; QPointer
// forgets it once the clipboard has deleted it for newer data.
QPointer<const QMimeData> LastCopy[2];

QPointer<const QMimeData> &LastCopyFor(QClipboard::Mode mode)
{
    return LastCopy[mode == QClipboard::Clipboard ? 0 : 1];
}

// Text this process copied without Copy (e.g. a line editor's selection):
// the clipboard says it owns it, or, where the platform cannot tell
// ownership, it is the plain QMimeData the widgets copy through (another
// program's data arrives as a platform subclass). Qt's stand-in when
// nothing is offered has no text, and is never taken for a copy.
bool UnmarkedCopyOfThisProcess(const QClipboard *clipboard, QClipboard::Mode mode)
{
    const QMimeData *data = clipboard->mimeData(mode);
    if (!data || !data->hasText() || data->text().isEmpty())
        return false;
    const bool owned =
        mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
    return owned || data->metaObject() == &QMimeData::staticMetaObject;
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
    // Before the application ends: an X11 clipboard manager is then no
    // longer asked to keep a copy of a code still on the clipboard.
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
    secret->setData(HiddenFormat, QByteArrayLiteral("1"));
    secret->setText(text);
    LastCopyFor(mode) = secret;
    QGuiApplication::clipboard()->setMimeData(secret, mode);
}

bool SecretClipboard::HoldsOurCopy(QClipboard::Mode mode)
{
    const QPointer<const QMimeData> &copied = LastCopyFor(mode);
    return copied && QGuiApplication::clipboard()->mimeData(mode) == copied;
}

void SecretClipboard::Changed(QClipboard::Mode mode)
{
    if (mode != QClipboard::Clipboard && mode != QClipboard::Selection)
        return;
    QMetaObject::invokeMethod(
        this, [this, mode] { FollowChange(mode); }, Qt::QueuedConnection);
}

// Our copy is timed from when it is first seen there; another program's data
// ends our claim; an unmarked copy of this process is replaced by a marked one.
void SecretClipboard::FollowChange(QClipboard::Mode mode)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    Held &held = HeldFor(mode);
    if (HoldsOurCopy(mode)) {
        if (held.data != LastCopyFor(mode)) {
            held.data = LastCopyFor(mode);
            held.timer.start();
        }
        return; // also when only announced again (a change of focus)
    }
    held.data = nullptr;
    held.timer.stop();
    if (UnmarkedCopyOfThisProcess(clipboard, mode))
        Copy(clipboard->mimeData(mode)->text(), mode);
}

void SecretClipboard::ClearIfOurs(QClipboard::Mode mode)
{
    Held &held = HeldFor(mode);
    if (held.data && held.data == LastCopyFor(mode) && HoldsOurCopy(mode))
        QGuiApplication::clipboard()->clear(mode);
    held.data = nullptr;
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
