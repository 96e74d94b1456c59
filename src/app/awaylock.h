#pragma once

#include <QObject>

class AwayWatcher;
class TForm1;

// Locks the program while a locked register is open: when AwayWatcher says
// the user is away, or "Lezárás most" is chosen, every window is hidden,
// the cards are freed and the register's keys forgotten; then the
// passphrase is asked for again, and the register opened and the windows
// shown once it is given. A card being edited is never lost: the lock
// waits until the record window closes, saved or not. A lock due while
// locked does nothing.
class AwayLock : public QObject
{
    Q_OBJECT
public:
    // Follows the list window's register; a child of the window.
    explicit AwayLock(TForm1 *list);

    // The watcher while a locked register is open, none otherwise.
    AwayWatcher *Watcher() const { return m_watcher; }
    bool Locked() const { return m_locked; }
    // Whether a card is being edited: the record window open in edit or
    // new mode.
    static bool EditingCard();

    // Locks now, or once the card being edited is left.
    void LockDue();
    // The register was given another passphrase elsewhere: says so, and
    // locks, so that it is opened with that one.
    void LockForAnotherPassphrase();

signals:
    // The passphrase was not given again (cancelled, or the file cannot be
    // opened any more): the program is to end; nothing is open.
    void endDue();

private:
    void FollowRegister();
    void AfterModalWindow();
    void Lock();

    TForm1 *m_list;
    AwayWatcher *m_watcher = nullptr;
    bool m_locked = false;
    bool m_lockWaiting = false;
    bool m_anotherPassphraseTold = false; // until the register is opened again
};

// The program's lock, made with the windows (CreateWindows).
extern AwayLock *ProgramAwayLock;
