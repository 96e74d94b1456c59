#include "app/startup.h"

#include "app/awaylock.h"
#include "app/lockcommands.h"
#include "record/datafile.h"
#include "record/lockedregister.h"
#include "windows/registerlock.h"
#include "windows/secretclipboard.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"
#include "windows/UnitMessage.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <functional>
#include <initializer_list>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

void KeepCodesOutOfCoreDumps()
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0);
}

namespace {

// Runs a job once, in the event loop's turn after the first paint of the
// widget it watches.
class AfterFirstPaint : public QObject
{
public:
    AfterFirstPaint(QWidget *painted, std::function<void()> job)
        : QObject(painted), m_job(std::move(job))
    {
        painted->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                m_job();
                deleteLater();
            });
        }
        return false;
    }

private:
    std::function<void()> m_job;
};

bool HasArgument(int argc, char **argv, std::initializer_list<const char *> names)
{
    for (int i = 1; i < argc; ++i)
        for (const char *name : names)
            if (std::strcmp(argv[i], name) == 0)
                return true;
    return false;
}

// A display to open, or a platform chosen by hand (e.g. offscreen).
bool GraphicalSessionGiven(int argc, char **argv)
{
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(variable))
            return true;
    return HasArgument(argc, argv, {"-platform", "--platform"});
}

// While QApplication opens the window system: Qt's fatal error for a
// display it cannot open (no platform plugin "could be initialized",
// "Reinstalling the application may fix this problem") becomes one line of
// ours and exit code 1 instead of an abort. Other messages pass as before.
class DisplayFailureAsExit
{
public:
    DisplayFailureAsExit() { s_previous = qInstallMessageHandler(&Handle); }
    ~DisplayFailureAsExit() { qInstallMessageHandler(s_previous); }

private:
    static void Handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type != QtFatalMsg) {
            if (s_previous)
                s_previous(type, context, message);
            else
                std::fprintf(stderr, "%s\n", qPrintable(message));
            return;
        }
        std::fprintf(stderr,
                     "chipnote: cannot open a window on the display (DISPLAY=\"%s\", "
                     "WAYLAND_DISPLAY=\"%s\")\n",
                     qgetenv("DISPLAY").constData(), qgetenv("WAYLAND_DISPLAY").constData());
        std::_Exit(1);
    }

    static inline QtMessageHandler s_previous = nullptr;
};

void PrintHelp()
{
    std::printf("Usage: chipnote [--version | --help | --lock | --change-passphrase | --unlock]\n"
                "Chipnote keeps a register of SIM cards in chipnote.txt, the file beside\n"
                "its executable (chipnote.locked once it is locked with a passphrase), and\n"
                "shows it in a window of your graphical session (X11 or Wayland).\n"
                "  --version            print the version and exit\n"
                "  --help               print this help and exit\n"
                "  --lock               lock the register with a new passphrase\n"
                "  --change-passphrase  give the locked register a new passphrase\n"
                "  --unlock             unlock the register for good: its codes are\n"
                "                       stored in plain text again\n"
                "These three need no display. They read each passphrase from the terminal\n"
                "without showing it, or one line each from standard input when it is no\n"
                "terminal (the current one first, then the new one twice). A forgotten\n"
                "passphrase cannot be recovered. Exit status: 0 done, 1 failed or refused\n"
                "(nothing changed), 2 wrong passphrase.\n");
}

} // namespace

QString VersionText()
{
    return TfrmMessage::AboutText().section(QStringLiteral("\r\n"), 0, 0);
}

std::optional<int> AnswerCommandLine(int argc, char **argv)
{
    if (HasArgument(argc, argv, {"--version"})) {
        std::printf("%s\n", qPrintable(VersionText()));
        return 0;
    }
    if (HasArgument(argc, argv, {"--help", "-h"})) {
        PrintHelp();
        return 0;
    }
    if (const std::optional<int> exitCode = AnswerLockCommand(argc, argv))
        return exitCode;
    if (!GraphicalSessionGiven(argc, argv)) {
        std::fprintf(stderr, "chipnote: no graphical session (neither DISPLAY nor "
                             "WAYLAND_DISPLAY is set): start Chipnote from your desktop\n");
        return 1;
    }
    return std::nullopt;
}

void PrepareApplication(QApplication &application)
{
    Q_INIT_RESOURCE(chipnote);
    // A write past the file-size limit fails like a full disk, with a
    // message, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // "Tahoma" is rarely installed here; DejaVu Sans keeps the look the same
    // on every machine, its condensed face first so the labels fit their
    // 80-pixel column.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    // Qt's own texts (the cell editor's menu, standard buttons) in Hungarian.
    auto *translator = new QTranslator(&application);
    if (translator->load(QLocale(QLocale::Hungarian, QLocale::Hungary), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
}

std::optional<int> ChooseRegister(QString &registerFileName)
{
    registerFileName = RegisterFileToOpen(DataFileName());
    if (!IsLockedFileName(registerFileName))
        return std::nullopt;
    // The dialog comes before the list window, which sets the icon.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON.png")));
    switch (UnlockWithPassphrase(registerFileName, nullptr)) {
    case UnlockAnswer::Unlocked:
        return std::nullopt;
    case UnlockAnswer::Cancelled:
        return 0;
    case UnlockAnswer::Refused:
        break;
    }
    return 1;
}

std::optional<int> CreateWindows(const QString &registerFileName)
{
    Form1 = new TForm1(registerFileName);
    if (const std::exception_ptr unread = Form1->LockedRegisterUnread()) {
        DestroyWindows();
        try {
            std::rethrow_exception(unread);
        } catch (const std::exception &error) {
            QMessageBox::critical(nullptr, QStringLiteral("Chipnote"),
                                  LockedFileRefusedText(registerFileName, error));
        }
        return 1;
    }
    ProgramAwayLock = new AwayLock(Form1);
    // The record and about windows are made when first opened
    // (RecordWindow, MessageWindow).
    return std::nullopt;
}

void ShowListWindow()
{
    // Decoding the icon loads Qt's image and icon plugins (2-3 ms), which
    // the list's first paint does without.
    new AfterFirstPaint(Form1->ListBox1->viewport(), [] {
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON.png")));
    });
    Form1->show();
}

void DestroyWindows()
{
    delete frmMessage;
    frmMessage = nullptr;
    delete Form2;
    Form2 = nullptr;
    delete Form1; // and the lock, its child
    Form1 = nullptr;
    ProgramAwayLock = nullptr;
}

int RunChipnote(int argc, char **argv)
{
    if (const std::optional<int> exitCode = AnswerCommandLine(argc, argv))
        return *exitCode;
    KeepCodesOutOfCoreDumps();
    std::optional<DisplayFailureAsExit> displayFailureAsExit(std::in_place);
    QApplication application(argc, argv);
    displayFailureAsExit.reset();
    // Matches the window to its launcher, chipnote.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral("chipnote"));
    PrepareApplication(application);
    const SecretClipboard clipboard;
    QString registerFileName;
    if (const std::optional<int> exitCode = ChooseRegister(registerFileName))
        return *exitCode;
    if (const std::optional<int> exitCode = CreateWindows(registerFileName))
        return *exitCode;
    QObject::connect(ProgramAwayLock, &AwayLock::endDue, &application,
                     [] { QCoreApplication::exit(0); });
    ShowListWindow();
    application.exec();
    DestroyWindows();
    return 0;
}
