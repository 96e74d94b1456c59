/*
 * Gathers signs that the user has gone and reports each through lockDue: logind and screen saver
 * signals go straight through, while silence at the keyboard is measured here. The constructor
 * sets the clock, installs an application-wide event filter, subscribes to the buses and starts an
 * asynchronous session look-up. Check alone decides on an idle lock, from m_lastInput, m_idleSaid
 * and the interval; the timer, the setters of time and the filter all lead to it. CloseForLock and
 * the settings readers are free functions that share no state with the watcher.
 */
#include "app/awaywatcher.h"

#include <QApplication>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <climits>

#include <ctime>
#include <unistd.h>

namespace {

const QString Login1Service = QStringLiteral("org.freedesktop.login1");
const QString Login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
const QString Login1Session = QStringLiteral("org.freedesktop.login1.Session");
const QString SessionPathPrefix = QStringLiteral("/org/freedesktop/login1/session/");

// Counts on while the machine sleeps, unlike QTimer's monotonic clock, so
// a wake-up after a suspend finds the idle time it missed.
qint64 BootTimeMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // 12 s and 345,678,901 ns give 12,345 ms; widening before the multiplication keeps it from
    // overflowing where time_t has 32 bits.
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The machine's bus comes as a function, so it is opened only when no connection is given. A given
// connection that is not connected yields none; it does not fall back to the machine's bus.
std::optional<QDBusConnection> Connected(std::optional<QDBusConnection> given,
                                         QDBusConnection (*machine)())
{
    QDBusConnection connection = given ? *given : machine();
    if (!connection.isConnected())
        return std::nullopt;
    return connection;
}

} // namespace

bool IsUserInput(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        // Events the program posts or sends itself are never spontaneous.
        return event->spontaneous();
    // Mouse moves end up here too, so moving the pointer without a click does not put the idle
    // lock off.
    default:
        return false;
    }
}

QString SessionPathFromReply(const QVariant &reply)
{
    // The type must match exactly: a plain string holding a good path is refused, and so is the
    // invalid variant that stands for a missing argument.
    if (reply.metaType() != QMetaType::fromType<QDBusObjectPath>())
        return {};
    const QString path = reply.value<QDBusObjectPath>().path();
    if (!path.startsWith(SessionPathPrefix))
        return {};
    // ".../session/_31" leaves "_31" and is accepted; ".../session/_31/x" leaves a slash and is
    // refused.
    const QString id = path.mid(SessionPathPrefix.size());
    // "auto" and "self" name a session for calls, never a signal's source.
    if (id.isEmpty() || id.contains(u'/') || id == u"auto" || id == u"self")
        return {};
    return path;
}

AwayWatcher::AwayWatcher(std::optional<Clock> clock, Buses buses, QObject *parent)
    : QObject(parent), m_system(Connected(buses.system, &QDBusConnection::systemBus)),
      m_session(Connected(buses.session, &QDBusConnection::sessionBus))
{
    if (clock) {
        m_clock = std::move(*clock);
    } else {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, &AwayWatcher::Check);
        m_clock.now = &BootTimeMs;
        // Starting a running timer replaces its wake-up, as Clock demands. 50,000 minutes are
        // 3,000,000,000 ms, more than an int holds; the capped timer then fires early, and Check
        // simply asks for the rest.
        m_clock.wakeIn = [timer = m_timer](qint64 delay) {
            if (delay < 0)
                timer->stop();
            else
                timer->start(int(std::min<qint64>(delay, INT_MAX)));
        };
    }
    // Must precede the first Check, made by SetIdleMinutes below: with 0 here, the interval would
    // count from the clock's zero and usually be over already.
    m_lastInput = m_clock.now();
    QCoreApplication::instance()->installEventFilter(this);
    ListenToScreenSaver();
    FindSession();
    SetIdleMinutes(DefaultIdleMinutes);
}

AwayWatcher::~AwayWatcher()
{
    // The application may be gone before the watcher, and then there is nothing to take the filter
    // off.
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

void AwayWatcher::SetIdleMinutes(int minutes)
{
    // A negative number means never, like 0. A shortened interval may already be over, in which
    // case lockDue is emitted from within this call.
    m_idleMinutes = std::max(minutes, 0);
    Check();
}

void AwayWatcher::SetEditUnsaved(std::function<bool()> editUnsaved)
{
    m_editUnsaved = std::move(editUnsaved);
}

void AwayWatcher::RestartIdle()
{
    m_lastInput = m_clock.now();
    // Without this, Check would take the idle lock as already said and ask for no further wake-up.
    m_idleSaid = false;
    Check();
}

void AwayWatcher::WakeIn(qint64 delay)
{
    // Not cleared when the wake-up fires, but it stays true to fact because every path through
    // Check calls WakeIn again.
    m_wakeAsked = delay >= 0;
    m_clock.wakeIn(delay);
}

void AwayWatcher::Check()
{
    if (m_idleMinutes == 0 || m_idleSaid) {
        WakeIn(-1);
        return;
    }
    const qint64 now = m_clock.now();
    // Last input at 1,000,000 with 5 minutes gives 1,300,000; a check at 1,200,000 sleeps for
    // another 100,000. The product is taken in 64 bits, as an int would overflow from 35,792
    // minutes on.
    const qint64 due = m_lastInput + qint64(m_idleMinutes) * 60'000;
    if (now < due) {
        WakeIn(due - now);
        return;
    }
    // m_idleSaid stays false while held, so a later check can still say the lock; input in the
    // meantime moves m_lastInput and starts a full interval.
    if (m_editUnsaved && m_editUnsaved()) {
        WakeIn(HeldRecheckMs);
        return;
    }
    // Set before the emit: a directly connected receiver may call RestartIdle, and setting it
    // afterwards would undo that reset.
    m_idleSaid = true;
    WakeIn(-1);
    emit lockDue(Reason::Idle);
}

bool AwayWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (IsUserInput(event)) {
        m_lastInput = m_clock.now();
        m_idleSaid = false;
        // The wake-up already asked for finds the later input and waits on.
        if (!m_wakeAsked)
            Check();
    }
    return QObject::eventFilter(watched, event);
}

void AwayWatcher::ListenToScreenSaver()
{
    if (!m_session)
        return;
    const struct
    {
        // The service name serves as the interface name too, hence only two columns.
        const char *service, *path;
    } savers[] = {{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                  {"org.freedesktop.ScreenSaver", "/ScreenSaver"},
                  {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}};
    for (const auto &saver : savers) {
        const QString service = QString::fromLatin1(saver.service);
        m_session->connect(service, QString::fromLatin1(saver.path), service,
                           QStringLiteral("ActiveChanged"), this,
                           SLOT(OnScreenSaverActiveChanged(bool)));
    }
}

void AwayWatcher::OnScreenSaverActiveChanged(bool active)
{
    if (active)
        emit lockDue(Reason::ScreenSaverOn);
}

// This process's session, else the one XDG_SESSION_ID names, else the
// user's display session (logind's "auto"): the first logind knows.
void AwayWatcher::FindSession()
{
    if (!m_system) {
        // Said once the constructor's caller can listen.
        QMetaObject::invokeMethod(
            this, [this] { emit sessionLookedUp({}); }, Qt::QueuedConnection);
        return;
    }
    TrySessionLookup(0);
}

// Step 0 asks by process ID, 1 by XDG_SESSION_ID, 2 for "auto"; beyond that the search ends with
// an empty path. Each failed reply starts the next step, so nothing blocks on the bus.
void AwayWatcher::TrySessionLookup(int step)
{
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    // With the variable unset, steps run 0, 2, 3.
    if (step == 1 && id.isEmpty())
        step = 2;
    if (step > 2) {
        emit sessionLookedUp({});
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        Login1Service, QStringLiteral("/org/freedesktop/login1"), Login1Manager,
        step == 0 ? QStringLiteral("GetSessionByPID") : QStringLiteral("GetSession"));
    // logind declares this argument as an unsigned 32-bit number; a signed one would not match the
    // method's signature.
    if (step == 0)
        call << uint(::getpid());
    else
        call << (step == 1 ? id : QStringLiteral("auto"));
    auto *pending = new QDBusPendingCallWatcher(m_system->asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, step](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusMessage reply = finished->reply();
                // An error reply, or one without arguments, becomes an empty path and so moves on
                // to the next step.
                const QString path = reply.type() == QDBusMessage::ReplyMessage
                                         ? SessionPathFromReply(reply.arguments().value(0))
                                         : QString();
                if (path.isEmpty())
                    TrySessionLookup(step + 1);
                else
                    ListenToSession(path);
            });
}

void AwayWatcher::ListenToSession(const QString &path)
{
    m_sessionPath = path;
    m_system->connect(Login1Service, path, Login1Session, QStringLiteral("Lock"), this,
                      SLOT(OnSessionLock()));
    m_system->connect(Login1Service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                      QStringLiteral("PropertiesChanged"), this,
                      SLOT(OnSessionPropertiesChanged(QString, QVariantMap, QStringList)));
    emit sessionLookedUp(path);
}

void AwayWatcher::OnSessionLock()
{
    emit lockDue(Reason::SessionLocked);
}

void AwayWatcher::OnSessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                             const QStringList &)
{
    // PropertiesChanged arrives for every interface of the session object and may leave the hint
    // out; a hint turned false is an unlock and is ignored.
    const auto hint = changed.constFind(QStringLiteral("LockedHint"));
    if (interface == Login1Session && hint != changed.constEnd() && hint->toBool())
        emit lockDue(Reason::SessionLocked);
}

LockClosing CloseForLock()
{
    LockClosing closing;
    // Each round closes the innermost; a widget that refuses is hidden. The
    // bound keeps one that reopens itself from holding the lock up.
    for (int round = 0; round < 100; ++round) {
        QWidget *popup = QApplication::activePopupWidget();
        if (!popup)
            break;
        // Noted before closing, since closing may delete the widget; its QPointer then turns null.
        closing.popups << popup;
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            popup->hide();
    }
    for (int round = 0; round < 100; ++round) {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            break;
        closing.dialogs << modal;
        // done, not reject: a dialog's own reject may ask before it closes.
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->done(QDialog::Rejected);
        // Reached by modal widgets that are no QDialog, and by dialogs still open after done.
        if (QApplication::activeModalWidget() == modal)
            modal->hide();
    }
    for (QWidget *window : QApplication::topLevelWidgets()) {
        // Only windows visible now are listed, so the caller does not bring up ones that were
        // hidden before the lock, nor the popups and dialogs dealt with above.
        if (window->isWindow() && window->isVisible()) {
            window->hide();
            closing.hidden << window;
        }
    }
    return closing;
}

QString IdleSettingsPath()
{
    // "/tmp/x" gives /tmp/x/chipnote/chipnote.conf; a relative value such as "conf" is passed over
    // for ~/.config.
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    const QString base = !config.isEmpty() && config.startsWith('/')
                             ? QFile::decodeName(config)
                             : QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/chipnote/chipnote.conf");
}

int IdleMinutesSetting()
{
    const QSettings settings(IdleSettingsPath(), QSettings::IniFormat);
    bool number = false;
    const int minutes =
        settings.value(QStringLiteral("lock/idle_minutes")).toString().toInt(&number);
    // "7" gives 7 and "0" gives 0, while "-3", "abc", a number too big for an int or no entry give
    // the default.
    return number && minutes >= 0 ? minutes : DefaultIdleMinutes;
}
