#pragma once

#include <QClipboard>
#include <QObject>
#include <QString>
#include <QTimer>

// Keeps the codes copied from Chipnote from lingering: whatever this program
// puts on the clipboard or the selection is marked as a secret for
// clipboard managers, and is cleared after a while and when this object
// ends, unless something else has been copied since.
class SecretClipboard : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultClearDelayMs = 10'000;
    static inline const QString HintFormat = QStringLiteral("x-kde-passwordManagerHint");

    explicit SecretClipboard(int clearDelayMs = DefaultClearDelayMs, QObject *parent = nullptr);
    ~SecretClipboard() override;

private:
    struct Held
    {
        bool active = false;
        QString text;
        QTimer timer;
    };

    void Changed(QClipboard::Mode mode);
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
