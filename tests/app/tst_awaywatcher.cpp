/*
 * Runs the AwayWatcher on a clock moved by hand and on private D-Bus daemons, and counts the
 * lockDue signals it sends. A Watched ties the three together: FakeClock hands its functions to
 * the watcher, Advance calls the watcher's Check, and a signal spy records each lock with its
 * reason. Input tests send real widget events between two advances; bus tests play the screen
 * saver or logind on a PrivateBus and use a Barrier to know that a signal has been handled before
 * they count. The last tests cover CloseForLock, which needs a dialog's running event loop, and
 * the idle minutes read from the settings file. Helpers that change the environment or start a
 * daemon undo it in their destructors.
 */
#include "app/awaywatcher.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtTest/qtestspontaneevent.h>
#include <QVBoxLayout>

#include <memory>

#include <unistd.h>

namespace {

// The fake clock counts milliseconds while SetIdleMinutes takes minutes, so 5 minutes are an
// advance of 5 * Minute = 300,000.
constexpr qint64 Minute = 60'000;

// The watcher's time, moved by hand: Advance calls Check at every wake-up
// asked for on the way, as the real timer would.
class FakeClock
{
public:
    // Both functions capture this object, so it must stay where it is and outlive the watcher that
    // holds them. One wake-up is kept at a time: a new request replaces the one before, and a
    // negative delay cancels it.
    AwayWatcher::Clock Clock()
    {
        return {[this] { return m_now; },
                [this](qint64 delay) { m_wakeAt = delay < 0 ? -1 : m_now + delay; }};
    }
    void Attach(AwayWatcher *watcher) { m_watcher = watcher; }
    // Time moves from wake-up to wake-up, so Check sees the very moment it asked for and not the
    // end of the advance. With a wake-up at +300,000 and an advance of 3,600,000, Check runs at
    // +300,000, and again for whatever it asks from there. A Check that went on asking for a zero
    // delay would keep this loop from ending.
    void Advance(qint64 milliseconds)
    {
        const qint64 end = m_now + milliseconds;
        // A wake-up due exactly at the end is still served; the tests that advance to one
        // millisecond before the limit and then by 1 depend on it.
        while (m_wakeAt >= 0 && m_wakeAt <= end) {
            m_now = m_wakeAt;
            // Cleared before the call, because Check may ask for its next wake-up while it runs;
            // clearing afterwards would lose that request.
            m_wakeAt = -1;
            m_watcher->Check();
        }
        // Whatever time is left after the last wake-up passes without a call.
        m_now = end;
    }
    // -1 when no wake-up is pending, which is how a test sees that the idle timer was cancelled.
    qint64 WakeAt() const { return m_wakeAt; }

private:
    // Only differences from this start matter: the tests move the time by amounts and never
    // compare it with a fixed value.
    qint64 m_now = 1'000'000'000;
    qint64 m_wakeAt = -1;
    AwayWatcher *m_watcher = nullptr;
};

// Neither bus: connections by a name nothing ever connected.
AwayWatcher::Buses NoBuses()
{
    // This constructor only looks the name up. For a name nobody connected it gives a connection
    // that is not connected, so no bus is contacted.
    return {QDBusConnection(QStringLiteral("chipnote-test-no-system-bus")),
            QDBusConnection(QStringLiteral("chipnote-test-no-session-bus"))};
}

// A watcher on the fake clock with its lockDue counted.
struct Watched
{
    // The watcher gets the clock's functions before the clock knows the watcher. A wake-up asked
    // for during construction is merely noted down; Check is first called from Advance, after
    // Attach.
    explicit Watched(AwayWatcher::Buses buses = NoBuses())
        : watcher(clock.Clock(), std::move(buses)), locks(&watcher, &AwayWatcher::lockDue)
    {
        clock.Attach(&watcher);
    }
    AwayWatcher::Reason LastReason() const
    {
        // Needs at least one recorded lock, as last() may not be called on an empty list; the
        // tests compare the count first.
        return locks.last().at(0).value<AwayWatcher::Reason>();
    }

    // The order of these three matters: members are built from the top down and destroyed from the
    // bottom up, so the watcher finds its clock ready and the spy is gone before the watcher it
    // listens to.
    FakeClock clock;
    AwayWatcher watcher;
    QSignalSpy locks;
};

// As the window system delivers it: spontaneous, straight to the widget.
void DeliverSpontaneous(QWidget *widget, QEvent &&event)
{
    // The helper's name speaks of keys, but it sets the flag on an event of whatever type.
    QSpontaneKeyEvent::setSpontaneous(&event);
    // notify is called directly because QCoreApplication::sendEvent would set the spontaneous flag
    // back to false.
    qApp->notify(widget, &event);
}

// The user's input of the kind to the widget.
void UserInput(const QString &kind, QWidget *widget)
{
    const QPointF centre = QRectF(widget->rect()).center();
    if (kind == u"key") {
        // QTest's key and mouse functions mark their events as spontaneous themselves; only the
        // wheel and touch events below have to go through DeliverSpontaneous.
        QTest::keyClick(widget, Qt::Key_A);
    } else if (kind == u"mouse button") {
        QTest::mouseClick(widget, Qt::LeftButton);
    } else if (kind == u"double click") {
        QTest::mouseDClick(widget, Qt::LeftButton);
    } else if (kind == u"wheel") {
        // An angle delta of 120 is one notch of an ordinary wheel, as Qt counts in eighths of a
        // degree.
        DeliverSpontaneous(widget, QWheelEvent(centre, widget->mapToGlobal(centre), QPoint(),
                                               QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                                               Qt::NoScrollPhase, false));
    } else if (kind == u"touch") {
        // Made once for the process and used again for each later touch.
        static const QPointingDevice *device = QTest::createTouchDevice();
        QEventPoint point(1, QEventPoint::Pressed, centre, widget->mapToGlobal(centre));
        DeliverSpontaneous(widget,
                           QTouchEvent(QEvent::TouchBegin, device, Qt::NoModifier, {point}));
    } else {
        // QFAIL returns from this helper only: the test is marked as failed, but its caller runs
        // on.
        QFAIL(qPrintable(QStringLiteral("no such input: ") + kind));
    }
}

// A top-level window that counts the close events it was sent: the list
// window's close ends the program.
class CountingWindow : public QWidget
{
public:
    // Expected to stay 0 through CloseForLock, which is to hide windows without closing them.
    int closeEvents = 0;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        ++closeEvents;
        QWidget::closeEvent(event);
    }
};

// A window to use: two fields and a button.
struct TestWindow
{
    TestWindow()
    {
        // Adding the fields and the button to the layout makes them children of the window, which
        // deletes them; the raw pointers below are good for as long as the window lives.
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(first);
        layout->addWidget(second);
        layout->addWidget(button);
        // Without this attribute a widget is sent no touch events; this is the field that receives
        // the tests' touch.
        first->setAttribute(Qt::WA_AcceptTouchEvents);
        window.show();
    }
    CountingWindow window;
    QLineEdit *first = new QLineEdit;
    QLineEdit *second = new QLineEdit;
    QPushButton *button = new QPushButton(QStringLiteral("OK"));
};

// A dbus-daemon of the test's own, with no services to start, for the
// session bus and for the system bus alike.
class PrivateBus
{
public:
    // Writes the configuration, starts the daemon and waits for the address it prints. A failure
    // on the way leaves the address empty, which Started reports.
    PrivateBus()
    {
        // The policy lets any connection own any name, so a test can play org.freedesktop.login1
        // or a screen saver without the rights the real system bus asks for.
        m_config.setContent(QByteArrayLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n"));
        // With --nofork the daemon stays this QProcess's own child, so killing the process ends
        // the bus; the printed address arrives on its standard output.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + m_config.fileName(),
                        QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        // The wait ends without a line when the daemon cannot start, exits, or is silent for a
        // minute; the line read next is then empty.
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(60'000)) {
        }
        m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }
    ~PrivateBus()
    {
        // The connections are closed while the daemon still runs. The tests declare the bus before
        // the watcher and the barriers that use it, so those are already gone here.
        for (const QString &name : std::as_const(m_names))
            QDBusConnection::disconnectFromBus(name);
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    // Tests that need the bus verify this first, so a missing dbus-daemon shows up here and not as
    // a timeout further on.
    bool Started() const { return !m_address.isEmpty(); }

    // A new connection of its own to the bus.
    QDBusConnection Connect()
    {
        // Counted across all buses of the process: Qt keeps connections by name, and a name used
        // twice would give back the older connection instead of a new one.
        static int count = 0;
        const QString name = QStringLiteral("chipnote-test-%1").arg(++count);
        m_names << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    // Declared before the process, so the directory with the configuration is removed only after
    // the process object is gone.
    struct Config
    {
        Config() { m_directory.setAutoRemove(true); }
        void setContent(const QByteArray &content)
        {
            QFile file(fileName());
            // When the file cannot be opened nothing is written, and the daemon, finding no
            // configuration, prints no address.
            if (file.open(QIODevice::WriteOnly))
                file.write(content);
        }
        QString fileName() const { return m_directory.filePath(QStringLiteral("bus.conf")); }
        QTemporaryDir m_directory;
    } m_config;
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

// Listens on a connection for Ping on /barrier: a signal sent after others
// from the same connection comes after them, so once it is here they have
// been handled.
class Barrier : public QObject
{
    Q_OBJECT
public:
    // The connection must be the very one the watcher listens on, since the order of arrival is
    // kept from one sender to one receiver, not between two receivers.
    explicit Barrier(QDBusConnection listening)
    {
        // The empty service name accepts Ping from any sender, so the same barrier serves the
        // screen saver, a stranger and the fake logind.
        listening.connect(QString(), QStringLiteral("/barrier"),
                          QStringLiteral("chipnote.test.Barrier"), QStringLiteral("Ping"), this,
                          SLOT(OnPing()));
    }
    // Sends the signal, then Ping, and waits for Ping.
    bool SendAndPass(QDBusConnection from, const QDBusMessage &signal)
    {
        QSignalSpy pinged(this, &Barrier::pinged);
        // A message that cannot be sent gives false at once. Otherwise wait() runs the event loop,
        // in which the signal under test reaches the watcher's slots before Ping arrives here.
        return from.send(signal) &&
               from.send(QDBusMessage::createSignal(QStringLiteral("/barrier"),
                                                    QStringLiteral("chipnote.test.Barrier"),
                                                    QStringLiteral("Ping"))) &&
               pinged.wait(60'000);
    }
signals:
    void pinged();
private slots:
    void OnPing() { emit pinged(); }
};

// logind's manager as far as the watcher asks it: a session by the
// process and by its id.
class FakeLogind : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QString byPid;               // empty: no session for the process
    QMap<QString, QString> byId; // id to path; missing: no such session
    // Both lists keep the questions in the order they came, so a test can check which were asked
    // and which were spared.
    QList<uint> pidsAsked;
    QStringList idsAsked;

public slots:
    // The slots are exported under the interface named above, so their names and argument types
    // are the D-Bus method's own and cannot be changed freely.
    QDBusObjectPath GetSessionByPID(uint pid)
    {
        pidsAsked << pid;
        if (byPid.isEmpty()) {
            // Once an error reply has been sent, QtDBus does not send the value returned below.
            sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                           QStringLiteral("PID does not belong to any known session"));
            return {};
        }
        return QDBusObjectPath(byPid);
    }
    QDBusObjectPath GetSession(const QString &id)
    {
        idsAsked << id;
        if (!byId.contains(id)) {
            sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                           QStringLiteral("No session"));
            return {};
        }
        return QDBusObjectPath(byId.value(id));
    }
};

// The last element is the id 2 escaped for an object path: an underscore and the digit's character
// code in hexadecimal, 32.
const QString OwnSession = QStringLiteral("/org/freedesktop/login1/session/_32");

// XDG_SESSION_ID as a test sets it, put back afterwards.
class SessionIdEnvironment
{
public:
    explicit SessionIdEnvironment(const QString &id)
        : m_had(qEnvironmentVariableIsSet("XDG_SESSION_ID")), m_old(qgetenv("XDG_SESSION_ID"))
    {
        // An empty id stands for a variable that is not set at all. The old state was saved by the
        // initialisers, which run before this body.
        if (id.isEmpty())
            qunsetenv("XDG_SESSION_ID");
        else
            qputenv("XDG_SESSION_ID", id.toUtf8());
    }
    ~SessionIdEnvironment()
    {
        if (m_had)
            qputenv("XDG_SESSION_ID", m_old);
        else
            qunsetenv("XDG_SESSION_ID");
    }

private:
    // Kept beside the old value because qgetenv alone does not tell a variable that was unset from
    // one set to nothing.
    bool m_had;
    QByteArray m_old;
};

} // namespace

// When the watcher says the program is to lock itself, by a fake clock and
// private buses, and what CloseForLock leaves open (nothing).
class TestAwayWatcher : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void idleLockComesAfterTheMinutesWithoutInput();
    // A slot ending in _data fills the table for the slot of the same name, which QTest then runs
    // once for each row.
    void userInputPutsTheIdleLockOff_data();
    void userInputPutsTheIdleLockOff();
    void ownActivityDoesNotPutTheIdleLockOff_data();
    void ownActivityDoesNotPutTheIdleLockOff();
    void inputInAnyWindowCounts_data();
    void inputInAnyWindowCounts();
    void zeroMinutesNeverLock_data();
    void zeroMinutesNeverLock();
    void unsavedEditHoldsTheIdleLock();
    void withoutBusesOrServicesIdleStillLocks_data();
    void withoutBusesOrServicesIdleStillLocks();

    void screenSaverActiveLocks_data();
    void screenSaverActiveLocks();
    void sessionIsLookedUpInLogind_data();
    void sessionIsLookedUpInLogind();
    void sessionLockLocks_data();
    void sessionLockLocks();
    void sessionPathFromReply_data();
    void sessionPathFromReply();

    void closeForLockLeavesNothingOpen();

    void idleMinutesSetting_data();
    void idleMinutesSetting();
};

// QTest calls this before the first test, so both addresses are in place when a watcher is first
// built. The row "the machine's, missing" depends on them.
void TestAwayWatcher::initTestCase()
{
    // A watcher left to find the machine's buses finds none here.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/chipnote-test-session-bus");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/chipnote-test-system-bus");
}

void TestAwayWatcher::idleLockComesAfterTheMinutesWithoutInput()
{
    Watched watched;
    watched.watcher.SetIdleMinutes(5);
    // At 299,999 ms there may be no lock; one more millisecond reaches the limit and brings
    // exactly one.
    watched.clock.Advance(5 * Minute - 1);
    QCOMPARE(watched.locks.count(), 0);
    watched.clock.Advance(1);
    QCOMPARE(watched.locks.count(), 1);
    QCOMPARE(watched.LastReason(), AwayWatcher::Reason::Idle);
    // Said once for one idle spell.
    watched.clock.Advance(60 * Minute);
    // The hour that passed had room for twelve more spells of five minutes, so a repeated signal
    // would show in the count.
    QCOMPARE(watched.locks.count(), 1);
    // After the unlock the clock counts again.
    watched.watcher.RestartIdle();
    watched.clock.Advance(5 * Minute);
    QCOMPARE(watched.locks.count(), 2);
}

void TestAwayWatcher::userInputPutsTheIdleLockOff_data()
{
    QTest::addColumn<QString>("kind");
    // These words are also what UserInput compares with; one it does not know fails there.
    for (const char *kind : {"key", "mouse button", "double click", "wheel", "touch"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void TestAwayWatcher::userInputPutsTheIdleLockOff()
{
    QFETCH(QString, kind);
    TestWindow window;
    Watched watched;
    watched.watcher.SetIdleMinutes(5);
    // Input after 4 minutes moves the lock from minute 5 to minute 9: none at 4 + 4 = 8, one at 9.
    watched.clock.Advance(4 * Minute);
    UserInput(kind, window.first);
    watched.clock.Advance(4 * Minute);
    QCOMPARE(watched.locks.count(), 0);
    watched.clock.Advance(1 * Minute);
    QCOMPARE(watched.locks.count(), 1);

    // Input after an idle lock counts again from there.
    UserInput(kind, window.first);
    // The lock has already been signalled here, and RestartIdle is not called: the input alone
    // must start a new count, ending 300,000 ms later.
    watched.clock.Advance(5 * Minute - 1);
    QCOMPARE(watched.locks.count(), 1);
    watched.clock.Advance(1);
    QCOMPARE(watched.locks.count(), 2);
}

void TestAwayWatcher::ownActivityDoesNotPutTheIdleLockOff_data()
{
    QTest::addColumn<QString>("activity");
    // Things the program does by itself, or the pointer does without a button; none may count as
    // the user being there.
    for (const char *activity :
         {"timer and repaint", "posted key press", "sent mouse click", "sent wheel", "focus moved",
          "window opened", "pointer passing over"})
        QTest::newRow(activity) << QString::fromLatin1(activity);
}

void TestAwayWatcher::ownActivityDoesNotPutTheIdleLockOff()
{
    QFETCH(QString, activity);
    TestWindow window;
    // Waited for before the activities start, as repainting and moving the focus need a window
    // that is really on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window.window));
    Watched watched;
    watched.watcher.SetIdleMinutes(5);
    // One minute is left. If the activity below counted as input, the lock would come at minute 9
    // instead of 5.
    watched.clock.Advance(4 * Minute);

    // Each activity is seen to have reached its widget.
    if (activity == u"timer and repaint") {
        QTimer timer;
        timer.setSingleShot(true);
        int painted = 0;
        connect(&timer, &QTimer::timeout, window.first, [&] {
            window.first->repaint();
            ++painted;
        });
        QSignalSpy fired(&timer, &QTimer::timeout);
        timer.start(0);
        QVERIFY(fired.wait(60'000));
        QCOMPARE(painted, 1);
    } else if (activity == u"posted key press") {
        // The event queue takes ownership of a posted event and deletes it, hence the new. It
        // arrives in the field as a real key would, but without the spontaneous flag.
        QCoreApplication::postEvent(
            window.first, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(window.first->text(), QStringLiteral("x"));
    } else if (activity == u"sent mouse click") {
        QSignalSpy clicked(window.button, &QPushButton::clicked);
        const QPointF centre = QRectF(window.button->rect()).center();
        const QPointF global = window.button->mapToGlobal(centre);
        // sendEvent leaves both events without the spontaneous flag, yet the button takes press
        // and release for a click.
        QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(window.button, &press);
        QApplication::sendEvent(window.button, &release);
        QCOMPARE(clicked.count(), 1);
    } else if (activity == u"sent wheel") {
        QWheelEvent wheel(QPointF(1, 1), window.first->mapToGlobal(QPointF(1, 1)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(window.first, &wheel);
    } else if (activity == u"focus moved") {
        window.window.activateWindow();
        window.second->setFocus();
        QCOMPARE(QApplication::focusWidget(), window.second);
    } else if (activity == u"window opened") {
        // The dialog is destroyed at the end of this branch, so a window's closing and the return
        // of the activation are part of this activity too.
        QDialog dialog(&window.window);
        dialog.show();
        dialog.raise();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    } else if (activity == u"pointer passing over") {
        const QPointF centre = QRectF(window.first->rect()).center();
        // This event is spontaneous, as a real one would be, so the flag alone cannot rule it out:
        // the watcher has to tell a move without a button from input.
        DeliverSpontaneous(window.first,
                           QMouseEvent(QEvent::MouseMove, centre, window.first->mapToGlobal(centre),
                                       Qt::NoButton, Qt::NoButton, Qt::NoModifier));
    } else {
        QFAIL("no such activity");
    }
    // Delivers what the activity left in the queue, so its late effects reach the watcher before
    // the clock moves on.
    QCoreApplication::processEvents();

    // 4 minutes and 59,999 ms make 299,999 ms since the start: still one short of the limit.
    watched.clock.Advance(1 * Minute - 1);
    QCOMPARE(watched.locks.count(), 0);
    watched.clock.Advance(1);
    QCOMPARE(watched.locks.count(), 1);
}

void TestAwayWatcher::inputInAnyWindowCounts_data()
{
    QTest::addColumn<QString>("where");
    for (const char *where : {"window", "modal dialog", "dialog of its own", "popup menu"})
        QTest::newRow(where) << QString::fromLatin1(where);
}

void TestAwayWatcher::inputInAnyWindowCounts()
{
    QFETCH(QString, where);
    TestWindow window;
    QDialog modal(&window.window);
    modal.setModal(true);
    auto *field = new QLineEdit(&modal);
    // Has no parent, unlike the modal dialog, so input must count without any tie to the main
    // window.
    QDialog own;
    auto *ownField = new QLineEdit(&own);
    QMenu menu;
    menu.addAction(QStringLiteral("Egy"));
    menu.addAction(QStringLiteral("Kettő"));

    QWidget *target = window.first;
    if (where == u"modal dialog") {
        modal.show();
        target = field;
    } else if (where == u"dialog of its own") {
        own.show();
        target = ownField;
    } else if (where == u"popup menu") {
        menu.popup(window.window.geometry().center());
        // Makes sure the menu is really open, as the key is meant to reach a popup.
        QCOMPARE(QApplication::activePopupWidget(), &menu);
        target = &menu;
    }

    Watched watched;
    watched.watcher.SetIdleMinutes(5);
    watched.clock.Advance(4 * Minute);
    // The key goes straight to the chosen widget. As before, input at minute 4 puts the lock off
    // to minute 9.
    QTest::keyClick(target, Qt::Key_Down);
    watched.clock.Advance(4 * Minute);
    QCOMPARE(watched.locks.count(), 0);
    watched.clock.Advance(1 * Minute);
    QCOMPARE(watched.locks.count(), 1);
}

void TestAwayWatcher::zeroMinutesNeverLock_data()
{
    QTest::addColumn<int>("before");
    QTest::newRow("from the start") << 0;
    QTest::newRow("set to 0 before the lock") << 5;
}

void TestAwayWatcher::zeroMinutesNeverLock()
{
    QFETCH(int, before);
    Watched watched;
    // In the second row 4 of the 5 minutes have run when 0 is set, so a pending wake-up has to be
    // taken back.
    watched.watcher.SetIdleMinutes(before);
    watched.clock.Advance(4 * Minute);
    watched.watcher.SetIdleMinutes(0);
    // No wake-up may be left at all: the timer is cancelled, not left to fire and find nothing to
    // do.
    QCOMPARE(watched.clock.WakeAt(), -1);
    // A week, far beyond the 5 minutes set before.
    watched.clock.Advance(7 * 24 * 60 * Minute);
    QCOMPARE(watched.locks.count(), 0);
    QCOMPARE(watched.watcher.IdleMinutes(), 0);
}

void TestAwayWatcher::unsavedEditHoldsTheIdleLock()
{
    Watched watched;
    bool unsaved = true;
    int asked = 0;
    // Called by the watcher when it checks; both variables are captured by reference, so the test
    // changes the answer later without setting a new function.
    watched.watcher.SetEditUnsaved([&] {
        ++asked;
        return unsaved;
    });
    watched.watcher.SetIdleMinutes(5);
    watched.clock.Advance(5 * Minute);
    // Shows that the question was put. Without this, a watcher that never reached its check would
    // also pass the comparison with 0 below.
    QVERIFY(asked > 0);
    watched.clock.Advance(3 * 60 * Minute);
    QCOMPARE(watched.locks.count(), 0);

    // Held, not given up: it comes at the next check once the edit is saved.
    unsaved = false;
    // One recheck interval is the longest the lock may lag behind the saving of the edit.
    watched.clock.Advance(AwayWatcher::HeldRecheckMs);
    QCOMPARE(watched.locks.count(), 1);
    QCOMPARE(watched.LastReason(), AwayWatcher::Reason::Idle);
}

void TestAwayWatcher::withoutBusesOrServicesIdleStillLocks_data()
{
    QTest::addColumn<QString>("buses");
    QTest::newRow("connections to nothing") << "none";
    QTest::newRow("the machine's, missing") << "machine";
    QTest::newRow("buses without the services") << "empty";
}

void TestAwayWatcher::withoutBusesOrServicesIdleStillLocks()
{
    QFETCH(QString, buses);
    // Nothing alarming is said of what is missing.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    PrivateBus bus;
    AwayWatcher::Buses given = NoBuses();
    if (buses == u"machine") {
        // A default Buses leaves the watcher to find the machine's own, whose addresses
        // initTestCase pointed at sockets that do not exist.
        given = {};
    } else if (buses == u"empty") {
        QVERIFY(bus.Started());
        // Two connections to one daemon take the parts of the system and the session bus; nobody
        // there owns the names the watcher looks for.
        given = {bus.Connect(), bus.Connect()};
    }
    Watched watched(given);
    QSignalSpy lookedUp(&watched.watcher, &AwayWatcher::sessionLookedUp);
    // The spy is attached after construction, so the result must be announced later from the event
    // loop, even when there is no bus to ask. An empty path means no session was found.
    QVERIFY(lookedUp.wait(60'000));
    QCOMPARE(lookedUp.first().at(0).toString(), QString());
    QCOMPARE(watched.watcher.SessionPath(), QString());

    watched.watcher.SetIdleMinutes(2);
    watched.clock.Advance(2 * Minute);
    QCOMPARE(watched.locks.count(), 1);
    QCOMPARE(watched.LastReason(), AwayWatcher::Reason::Idle);
}

void TestAwayWatcher::screenSaverActiveLocks_data()
{
    // fromOwner chooses whether the signal comes from the connection that owns the service name;
    // heard is whether it may lock.
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("fromOwner");
    QTest::addColumn<bool>("heard");
    const QString freedesktop = QStringLiteral("org.freedesktop.ScreenSaver");
    const QString gnome = QStringLiteral("org.gnome.ScreenSaver");
    QTest::newRow("freedesktop") << freedesktop << "/org/freedesktop/ScreenSaver" << true << true;
    QTest::newRow("freedesktop, short path") << freedesktop << "/ScreenSaver" << true << true;
    QTest::newRow("GNOME") << gnome << "/org/gnome/ScreenSaver" << true << true;
    // The right sender and the right signal, but from an object path the watcher is not to listen
    // to.
    QTest::newRow("another path") << freedesktop << "/org/freedesktop/Other" << true << false;
    QTest::newRow("not from the screen saver")
        << freedesktop << "/org/freedesktop/ScreenSaver" << false << false;
}

void TestAwayWatcher::screenSaverActiveLocks()
{
    QFETCH(QString, service);
    QFETCH(QString, path);
    QFETCH(bool, fromOwner);
    QFETCH(bool, heard);
    PrivateBus bus;
    QVERIFY(bus.Started());
    QDBusConnection saver = bus.Connect();
    // Owning the name is what makes this connection the screen saver; the stranger sends the same
    // message without it.
    QVERIFY(saver.registerService(service));
    QDBusConnection stranger = bus.Connect();
    QDBusConnection session = bus.Connect();
    QVERIFY(session.isConnected());
    // Listens on the same connection the watcher is given, which is what makes Ping a proof that
    // the watcher has had the signal.
    Barrier barrier(session);
    Watched watched({QDBusConnection(QStringLiteral("chipnote-test-no-system-bus")), session});
    // A session lock is said even while an edit is unsaved.
    watched.watcher.SetEditUnsaved([] { return true; });
    // With idle locking off, a lock counted below can only have come from the bus.
    watched.watcher.SetIdleMinutes(0);

    auto activeChanged = [&](bool active) {
        QDBusMessage signal = QDBusMessage::createSignal(path, service, "ActiveChanged");
        signal << active;
        return signal;
    };
    QDBusConnection from = fromOwner ? saver : stranger;
    // The end of the screen saver is sent first and must not lock; only the change to active may.
    QVERIFY(barrier.SendAndPass(from, activeChanged(false)));
    QCOMPARE(watched.locks.count(), 0);
    QVERIFY(barrier.SendAndPass(from, activeChanged(true)));
    // Thanks to the barrier a count of 0 means the signal was ignored, not that it has yet to
    // arrive.
    QCOMPARE(watched.locks.count(), heard ? 1 : 0);
    if (heard)
        QCOMPARE(watched.LastReason(), AwayWatcher::Reason::ScreenSaverOn);
}

void TestAwayWatcher::sessionIsLookedUpInLogind_data()
{
    QTest::addColumn<QString>("byPid");
    QTest::addColumn<QString>("environmentId");
    QTest::addColumn<QStringList>("knownIds");
    QTest::addColumn<QString>("found");
    // The order of the questions is process, then XDG_SESSION_ID, then "auto", stopping at the
    // first good answer. With the id "9" unknown, 9 and auto are asked; when the process is
    // enough, no id is asked.
    QTest::addColumn<QStringList>("idsAsked");
    QTest::newRow("by the process")
        << OwnSession << "2" << QStringList{"2"} << OwnSession << QStringList{};
    QTest::newRow("by XDG_SESSION_ID")
        << QString() << "2" << QStringList{"2"} << OwnSession << QStringList{"2"};
    QTest::newRow("the display session")
        << QString() << QString() << QStringList{"auto"} << OwnSession << QStringList{"auto"};
    QTest::newRow("XDG_SESSION_ID unknown")
        << QString() << "9" << QStringList{"auto"} << OwnSession << QStringList{"9", "auto"};
    QTest::newRow("none") << QString() << "2" << QStringList{} << QString()
                          << QStringList{"2", "auto"};
    // Here logind answers without an error but with a user's path. It is not taken for a session,
    // and the search goes on to "auto".
    QTest::newRow("a path that is no session") << "/org/freedesktop/login1/user/_1000" << QString()
                                               << QStringList{} << QString() << QStringList{"auto"};
}

void TestAwayWatcher::sessionIsLookedUpInLogind()
{
    QFETCH(QString, byPid);
    QFETCH(QString, environmentId);
    QFETCH(QStringList, knownIds);
    QFETCH(QString, found);
    QFETCH(QStringList, idsAsked);
    PrivateBus bus;
    QVERIFY(bus.Started());
    QDBusConnection logindBus = bus.Connect();
    FakeLogind logind;
    logind.byPid = byPid;
    // Each known id leads to the same path, so the list of ids asked is what tells the rows apart.
    for (const QString &id : knownIds)
        logind.byId.insert(id, OwnSession);
    // The object is there before the service name is taken, so a call that finds the name finds
    // the object too.
    QVERIFY(logindBus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                     QDBusConnection::ExportAllSlots));
    QVERIFY(logindBus.registerService(QStringLiteral("org.freedesktop.login1")));

    // Set before the watcher is built and kept until the test ends, so the lookup sees it whenever
    // it reads the variable.
    const SessionIdEnvironment environment(environmentId);
    Watched watched({bus.Connect(), QDBusConnection(QStringLiteral("chipnote-test-no-session"))});
    QSignalSpy lookedUp(&watched.watcher, &AwayWatcher::sessionLookedUp);
    // The fake logind lives in this thread and answers only while the event loop runs, which this
    // wait does; a lookup that blocked the thread would get no answer.
    QVERIFY(lookedUp.wait(60'000));
    QCOMPARE(lookedUp.count(), 1);
    QCOMPARE(lookedUp.first().at(0).toString(), found);
    QCOMPARE(watched.watcher.SessionPath(), found);
    // The process is asked about once, in the rows where that fails as well.
    QCOMPARE(logind.pidsAsked, QList<uint>{uint(::getpid())});
    QCOMPARE(logind.idsAsked, idsAsked);
}

void TestAwayWatcher::sessionLockLocks_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("interface");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<bool>("locks");
    const QString session = QStringLiteral("org.freedesktop.login1.Session");
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString other = QStringLiteral("/org/freedesktop/login1/session/c7");
    // Arguments as PropertiesChanged carries them: the interface, the changed properties with
    // their new values, and the names of those merely invalidated, none here.
    auto changed = [&](const QString &interface, const QString &name, bool value) {
        return QVariantList{interface, QVariantMap{{name, value}}, QStringList{}};
    };
    QTest::newRow("Lock") << OwnSession << session << "Lock" << QVariantList{} << true;
    QTest::newRow("Lock of another session")
        << other << session << "Lock" << QVariantList{} << false;
    QTest::newRow("Unlock") << OwnSession << session << "Unlock" << QVariantList{} << false;
    QTest::newRow("LockedHint true") << OwnSession << properties << "PropertiesChanged"
                                     << changed(session, "LockedHint", true) << true;
    QTest::newRow("LockedHint false") << OwnSession << properties << "PropertiesChanged"
                                      << changed(session, "LockedHint", false) << false;
    QTest::newRow("LockedHint of another session") << other << properties << "PropertiesChanged"
                                                   << changed(session, "LockedHint", true) << false;
    // The property's name and value are right, but it belongs to another interface, so the name
    // alone must not be enough.
    QTest::newRow("LockedHint of another interface")
        << OwnSession << properties << "PropertiesChanged"
        << changed(QStringLiteral("org.example.Other"), "LockedHint", true) << false;
    QTest::newRow("another property") << OwnSession << properties << "PropertiesChanged"
                                      << changed(session, "IdleHint", true) << false;
}

void TestAwayWatcher::sessionLockLocks()
{
    QFETCH(QString, path);
    QFETCH(QString, interface);
    QFETCH(QString, member);
    QFETCH(QVariantList, arguments);
    QFETCH(bool, locks);
    PrivateBus bus;
    QVERIFY(bus.Started());
    QDBusConnection logindBus = bus.Connect();
    FakeLogind logind;
    // The first question, by process, is answered at once, so no row depends on XDG_SESSION_ID.
    logind.byPid = OwnSession;
    QVERIFY(logindBus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                     QDBusConnection::ExportAllSlots));
    QVERIFY(logindBus.registerService(QStringLiteral("org.freedesktop.login1")));
    QDBusConnection system = bus.Connect();
    Barrier barrier(system);
    Watched watched({system, QDBusConnection(QStringLiteral("chipnote-test-no-session"))});
    // An unsaved edit holds back the idle lock only; a lock of the session must come all the same.
    watched.watcher.SetEditUnsaved([] { return true; });
    watched.watcher.SetIdleMinutes(0);
    QSignalSpy lookedUp(&watched.watcher, &AwayWatcher::sessionLookedUp);
    // The signal is sent only after the lookup, because until then the watcher does not know which
    // session's path is its own.
    QVERIFY(lookedUp.wait(60'000));
    QCOMPARE(watched.watcher.SessionPath(), OwnSession);

    QDBusMessage signal = QDBusMessage::createSignal(path, interface, member);
    signal.setArguments(arguments);
    // Sent from the connection that owns org.freedesktop.login1, as logind would send it.
    QVERIFY(barrier.SendAndPass(logindBus, signal));
    QCOMPARE(watched.locks.count(), locks ? 1 : 0);
    if (locks)
        QCOMPARE(watched.LastReason(), AwayWatcher::Reason::SessionLocked);
}

void TestAwayWatcher::sessionPathFromReply_data()
{
    QTest::addColumn<QVariant>("reply");
    QTest::addColumn<QString>("path");
    // Wraps the text as a D-Bus object path, the type the function expects in a reply.
    auto object = [](const char *path) {
        return QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(path)));
    };
    QTest::newRow("escaped number")
        << object("/org/freedesktop/login1/session/_32") << "/org/freedesktop/login1/session/_32";
    QTest::newRow("display manager's")
        << object("/org/freedesktop/login1/session/c1") << "/org/freedesktop/login1/session/c1";
    // The text is that of a good path; the type alone makes it refused.
    QTest::newRow("a string, not a path")
        << QVariant(QStringLiteral("/org/freedesktop/login1/session/_32")) << QString();
    QTest::newRow("nothing") << QVariant() << QString();
    // A session is exactly one element below this folder: the folder itself and a deeper path both
    // give an empty result.
    QTest::newRow("the sessions' folder") << object("/org/freedesktop/login1/session") << QString();
    QTest::newRow("below a session")
        << object("/org/freedesktop/login1/session/_32/x") << QString();
    QTest::newRow("a user") << object("/org/freedesktop/login1/user/_1000") << QString();
    // "auto" and "self" have the right shape, one element below the folder, and must still be
    // refused.
    QTest::newRow("auto") << object("/org/freedesktop/login1/session/auto") << QString();
    QTest::newRow("self") << object("/org/freedesktop/login1/session/self") << QString();
    QTest::newRow("root") << object("/") << QString();
}

void TestAwayWatcher::sessionPathFromReply()
{
    QFETCH(QVariant, reply);
    QFETCH(QString, path);
    QCOMPARE(SessionPathFromReply(reply), path);
}

void TestAwayWatcher::closeForLockLeavesNothingOpen()
{
    TestWindow window;
    CountingWindow tool;
    tool.show();
    // Watched through a QPointer, which turns null if the dialog is destroyed; the window is its
    // parent and deletes it when the test ends.
    QPointer<QDialog> dialog = new QDialog(&window.window);
    dialog->setModal(true);
    QSignalSpy rejected(dialog.data(), &QDialog::rejected);
    QPointer<QMenu> menu = new QMenu(dialog);
    menu->addAction(QStringLiteral("Egy"));

    // Run inside the dialog's exec, as a lock from the bus would come.
    bool menuWasOpen = false;
    LockClosing closing;
    // Fires once exec has started its own event loop, so CloseForLock runs below the exec call it
    // has to end.
    QTimer::singleShot(0, dialog, [&] {
        menu->popup(dialog->geometry().center());
        // Noted before the closing, since afterwards a menu that never opened would look the same
        // as one that was closed.
        menuWasOpen = QApplication::activePopupWidget() == menu;
        closing = CloseForLock();
    });
    // Returns only because CloseForLock finishes the dialog; nothing else in this test would end
    // it.
    const int result = dialog->exec();

    QVERIFY(menuWasOpen);
    QCOMPARE(result, int(QDialog::Rejected));
    // Finished as by Escape, so whoever waits for it hears so.
    QCOMPARE(rejected.count(), 1);
    // Popups and dialogs are compared as whole lists, so one missing or one too many fails. For
    // the hidden windows only membership is checked.
    QCOMPARE(closing.popups, QList<QPointer<QWidget>>{menu.data()});
    QCOMPARE(closing.dialogs, QList<QPointer<QWidget>>{dialog.data()});
    QVERIFY(closing.hidden.contains(&window.window));
    QVERIFY(closing.hidden.contains(&tool));
    // The dialog was finished, not just hidden, and is reported in one list only.
    QVERIFY(!closing.hidden.contains(dialog.data()));
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // Goes through all top-level widgets of the program, so a window that no list above mentions
    // would be found as well.
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), qPrintable(widget->metaObject()->className()));
    // Hidden, not closed or destroyed.
    QVERIFY(dialog);
    QVERIFY(menu);
    QCOMPARE(window.window.closeEvents, 0);
    QCOMPARE(tool.closeEvents, 0);
    // A hidden window can simply be shown again, which one that was destroyed could not.
    window.window.show();
    QVERIFY(window.window.isVisible());
}

void TestAwayWatcher::idleMinutesSetting_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("minutes");
    // A null array stands for a file that does not exist; each other row writes its bytes as the
    // whole file.
    QTest::newRow("no file") << QByteArray() << DefaultIdleMinutes;
    QTest::newRow("set") << QByteArray("[lock]\nidle_minutes=12\n") << 12;
    // 0 is a valid setting and is kept, while a negative number or no number falls back to the
    // default.
    QTest::newRow("never") << QByteArray("[lock]\nidle_minutes=0\n") << 0;
    QTest::newRow("negative") << QByteArray("[lock]\nidle_minutes=-3\n") << DefaultIdleMinutes;
    QTest::newRow("not a number") << QByteArray("[lock]\nidle_minutes=five\n")
                                  << DefaultIdleMinutes;
    QTest::newRow("empty") << QByteArray("[lock]\nidle_minutes=\n") << DefaultIdleMinutes;
    QTest::newRow("in another group")
        << QByteArray("[other]\nidle_minutes=12\n") << DefaultIdleMinutes;
}

void TestAwayWatcher::idleMinutesSetting()
{
    QFETCH(QByteArray, file);
    QFETCH(int, minutes);
    QTemporaryDir config;
    QVERIFY(config.isValid());
    // The old value and whether there was one are both kept, so an unset variable is unset again
    // afterwards.
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    const bool had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString path = IdleSettingsPath();
    QCOMPARE(path, config.filePath(QStringLiteral("chipnote/chipnote.conf")));
    // isNull, not isEmpty: only the array that was never given contents means that no file is
    // written.
    if (!file.isNull()) {
        QVERIFY(QDir().mkpath(config.filePath(QStringLiteral("chipnote"))));
        // Closed at the end of this block, which writes the bytes out before IdleMinutesSetting
        // reads the file.
        QFile settings(path);
        QVERIFY(settings.open(QIODevice::WriteOnly));
        QCOMPARE(settings.write(file), file.size());
    }
    // Kept in a variable so the environment is put back before the comparison, as a failed
    // QCOMPARE leaves the function at once.
    const int read = IdleMinutesSetting();
    if (had)
        qputenv("XDG_CONFIG_HOME", old);
    else
        qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(read, minutes);
}

// Makes a QApplication, which the widgets in these tests need. The moc output is included below
// because the classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(TestAwayWatcher)
#include "tst_awaywatcher.moc"
