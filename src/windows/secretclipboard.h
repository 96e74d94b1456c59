#pragma once

#include <QClipboard>
#include <QObject>
#include <QString>
#include <QTimer>

// Keeps the codes copied from Chipnote from lingering: whatever this program
// puts on the clipboard or the selection is marked as a secret for
// clipboard managers, and is cleared after a while and when this object
// ends, unless something else has been copied since.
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
    static inline const QString HintFormat = QStringLiteral("x-kde-passwordManagerHint");

    explicit SecretClipboard(int clearDelayMs = DefaultClearDelayMs, QObject *parent = nullptr);
    ~SecretClipboard() override;

    // Puts the text there, marked as a secret.
    static void Copy(const QString &text, QClipboard::Mode mode = QClipboard::Clipboard);

private:
    struct Held
    {
        bool active = false;
        QString text;
        QTimer timer;
    };

    void Changed(QClipboard::Mode mode);
    void MarkAsSecret(QClipboard::Mode mode);
    bool StillOurs(QClipboard::Mode mode) const;
    void ClearIfOurs(QClipboard::Mode mode);
    Held &HeldFor(QClipboard::Mode mode)
    {
        return mode == QClipboard::Clipboard ? m_clipboard : m_selection;
    }
    const Held &HeldFor(QClipboard::Mode mode) const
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
