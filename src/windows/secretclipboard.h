#pragma once

#include <QClipboard>
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

// Keeps the codes copied from Chipnote from lingering: whatever this program
// puts on the clipboard or the selection is marked as a secret for
// clipboard managers, and is cleared after a while and when this object
// ends, unless something else has been copied since.
//
// Only the data this process put there is ever marked or cleared, and only
// while it is still there: it is known by the very QMimeData object handed
// to the clipboard, never by its class or content (Qt's Wayland plugin
// answers with an empty plain QMimeData whenever the window lacks the focus).
//
// The program's own copy commands put marked data there in one step (Copy,
// SecretCopyFilter). Anything else this process copies is marked once its
// change has been announced; a clipboard manager may have read it unmarked
// by then, and replacing data from inside its own change signal leaves an
// empty offer on Wayland, so the copy commands never rely on that.
class SecretClipboard : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultClearDelayMs = 10'000;
    // Formats that clipboard managers honour by default: KDE's hint, valued
    // "secret" (Klipper, KDE Connect, CopyQ from 7.1), and CopyQ's own
    // "hidden" flag, valued "1" (every CopyQ version: not stored, not shown).
    static inline const QString HintFormat = QStringLiteral("x-kde-passwordManagerHint");
    static inline const QString HiddenFormat = QStringLiteral("application/x-copyq-hidden");

    explicit SecretClipboard(int clearDelayMs = DefaultClearDelayMs, QObject *parent = nullptr);
    ~SecretClipboard() override;

    // Puts the text there, marked as a secret.
    static void Copy(const QString &text, QClipboard::Mode mode = QClipboard::Clipboard);
    // Whether the clipboard (or selection) holds what Copy put there last.
    static bool HoldsOurCopy(QClipboard::Mode mode = QClipboard::Clipboard);

private:
    struct Held
    {
        QPointer<const QMimeData> data; // ours while the clipboard shows it
        QTimer timer;
    };

    void Changed(QClipboard::Mode mode);
    void FollowChange(QClipboard::Mode mode);
    void ClearIfOurs(QClipboard::Mode mode);
    Held &HeldFor(QClipboard::Mode mode)
    {
        return mode == QClipboard::Clipboard ? m_clipboard : m_selection;
    }

    Held m_clipboard;
    Held m_selection;
};

// Makes the copy and cut commands of the line editors it watches (keys and
// context menu) go through SecretClipboard::Copy.
class SecretCopyFilter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
