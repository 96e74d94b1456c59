#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QTimer;

// Decides when the program is to lock itself: when the desktop session
// locks (logind's Lock or LockedHint for this process's session on the
// system bus; the screen saver's ActiveChanged(true) on the session bus),
// or when the user has not touched any of the program's windows for the
// idle interval. Only the user's own input counts as use: key presses,
// mouse buttons, the wheel and touch that come from the window system
// (spontaneous events), in any window, dialog or popup of the program;
// its own timers, posted or sent events, repaints and focus changes never
// do. Says so with lockDue; locking is the receiver's job (CloseForLock).
//
// An idle lock waits while EditUnsaved says yes and comes at the first
// check after it says no; a session lock is said at once, whatever it
// says. One lock may be said more than once (a session lock often comes
// as both Lock and LockedHint): locking a locked program does nothing.
// A bus or service that is missing is simply not listened to.
class AwayWatcher : public QObject
{
    Q_OBJECT
public:
    enum class Reason
    {
        SessionLocked, // logind: Lock, or LockedHint turned true
        ScreenSaverOn, // the screen saver became active
        Idle           // no input for the idle interval
    };
    Q_ENUM(Reason)

    // Where the watcher gets the time and is woken up. `now` is in
    // milliseconds on a clock that goes on while the machine sleeps;
    // `wakeIn` asks for one call of Check after so many milliseconds,
    // replacing the call asked for before (a negative delay: none).
    struct Clock
    {
        std::function<qint64()> now;
        std::function<void(qint64 delay)> wakeIn;
    };

    // The buses listened to; a connection that is not connected is none.
    // Without them, the system and session buses of the machine.
    struct Buses
    {
        std::optional<QDBusConnection> system;
        std::optional<QDBusConnection> session;
    };

    // The real clock and a timer of the watcher's own, when clock is empty.
    explicit AwayWatcher(std::optional<Clock> clock = std::nullopt, Buses buses = {},
                         QObject *parent = nullptr);
    ~AwayWatcher() override;

    // Minutes without input before an idle lock; 0: never.
    void SetIdleMinutes(int minutes);
    int IdleMinutes() const { return m_idleMinutes; }

    // Asked before an idle lock: true while a card is being edited and not
    // saved. Call Check when its answer may have changed.
    void SetEditUnsaved(std::function<bool()> editUnsaved);

    // Counts the idle interval from now, e.g. after the passphrase was
    // given again.
    void RestartIdle();

    // Says an idle lock when it is due and not held; asks to be woken for
    // the next check otherwise.
    void Check();

    // The session's object path in logind once found; empty until then and
    // without a system bus or logind.
    QString SessionPath() const { return m_sessionPath; }

    // A held idle lock is checked again this often.
    static constexpr qint64 HeldRecheckMs = 10'000;

signals:
    void lockDue(AwayWatcher::Reason reason);
    // The look-up of the session in logind ended: its path, listened to
    // from now on, or empty when there is none.
    void sessionLookedUp(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void OnScreenSaverActiveChanged(bool active);
    void OnSessionLock();
    void OnSessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                    const QStringList &invalidated);

private:
    void ListenToScreenSaver();
    void FindSession();
    void TrySessionLookup(int step);
    void ListenToSession(const QString &path);
    void WakeIn(qint64 delay);

    Clock m_clock;
    QTimer *m_timer = nullptr; // the real clock's
    std::optional<QDBusConnection> m_system;
    std::optional<QDBusConnection> m_session;
    std::function<bool()> m_editUnsaved;
    int m_idleMinutes = 0;
    qint64 m_lastInput = 0;
    bool m_idleSaid = false;
    bool m_wakeAsked = false;
    QString m_sessionPath;
};

// True for the user's own input: a spontaneous key, mouse button, wheel,
// touch or tablet event.
bool IsUserInput(const QEvent *event);

// The logind session object path in a reply of GetSession or
// GetSessionByPID: a path under /org/freedesktop/login1/session/; empty
// for anything else.
QString SessionPathFromReply(const QVariant &reply);

// What CloseForLock closed and hid.
struct LockClosing
{
    QList<QPointer<QWidget>> popups;  // closed
    QList<QPointer<QWidget>> dialogs; // modal; rejected or hidden
    QList<QPointer<QWidget>> hidden;  // top-level windows hidden, not destroyed
};

// Before a lock: closes every open popup and menu and every modal dialog
// (rejected, so its exec returns), then hides every visible top-level
// window. Nothing stays open over the locked program and no window is
// destroyed (one that deletes itself on close may be). The caller shows
// `hidden` again after the unlock.
LockClosing CloseForLock();

// The idle lock's minutes as set in the settings file (IdleSettingsPath):
// "[lock] idle_minutes=N", N >= 0, 0 for never; DefaultIdleMinutes when
// absent or not such a number.
constexpr int DefaultIdleMinutes = 5;
int IdleMinutesSetting();
// $XDG_CONFIG_HOME/chipnote/chipnote.conf (~/.config/chipnote/chipnote.conf).
QString IdleSettingsPath();
