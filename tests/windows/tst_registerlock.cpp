/*
 * Runs the whole program against register files in the data folder and checks what it shows, what
 * it leaves on disk and which keys it still holds. A test puts a plain or locked file in place,
 * builds an Answers with one scripted step per expected modal window, and only then starts the
 * program or triggers a command. The steps run from inside that call, or from the event loop while
 * the test waits, and the checks follow once they are used up. The global windows, record list and
 * away lock are shared between the helpers and the tests, so each test ends by ending the program
 * and removing its files.
 */
#include "windowtestsupport.h"

#include "app/awaylock.h"
#include "app/awaywatcher.h"
#include "app/startup.h"
#include "quickseal.h"
#include "record/lockedregister.h"
#include "record/registerseal.h"
#include "record/sealing.h"
#include "windows/passphrasedialog.h"
#include "windows/registerlock.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

// The locked register in the windows: the list window's commands on it,
// the passphrase at start, and the lock when the user is away.
class TestRegisterLock : public QObject
{
    Q_OBJECT
private slots:
    // QtTest finds these three by name: the first runs once, the other two around each data row of
    // each test.
    void initTestCase();
    void init();
    void cleanup();

    // A slot with the suffix _data fills the table for the slot of the same name; renaming one
    // without the other leaves the test with no rows to fetch.
    void lockCommandsFollowTheRegister_data();
    void lockCommandsFollowTheRegister();
    void lockingSealsTheCardsAndKeepsThemShown();
    void lockingAFileChangedMeanwhileLocksNothing();
    void startAsksForThePassphrase_data();
    void startAsksForThePassphrase();
    void startRefusesALockedFileItCannotOpen_data();
    void startRefusesALockedFileItCannotOpen();
    void plainVersionBesideIsMergedAndSaid();
    void changingThePassphrase_data();
    void changingThePassphrase();
    void unlockingForGood_data();
    void unlockingForGood();
    void awayLockHidesForgetsAndAsksAgain_data();
    void awayLockHidesForgetsAndAsksAgain();
    void lockWaitsForTheCardBeingEdited_data();
    void lockWaitsForTheCardBeingEdited();
    void lockDueTwiceAsksOnce();
    void anotherPassphraseGivenElsewhereAsksForIt();
    void cancelAfterALockEndsTheProgram();
};

namespace {

// The accented letter matters: sealing takes the passphrase as UTF-8, and a row further down types
// the same words without the accent and must be refused.
const QString Passphrase = QStringLiteral("körte alma 1984");
// One card per line, each ended by CR LF. Some tests split this at the first line feed to get two
// one-card registers, and unlocking for good must give back exactly these bytes.
const QByteArray Cards = "+36 30 1111111,4821,9034,53172946,80641275,8936301111111111\r\n"
                         "+36 70 2222222,7390,1568,26481937,71930428,8936702222222222\r\n";
const QStringList CardEntries{"+36 30 1111111", "+36 70 2222222"};
// Each code of the cards above, none a part of another card's line.
const QList<QByteArray> Codes{
    "4821", "9034",     "53172946", "80641275",         "7390",
    "1568", "26481937", "71930428", "8936301111111111", "8936702222222222"};

QString LockedDataFile()
{
    return LockedFileNameFor(TestDataFile());
}

// Sealed cheaply (the cost is the file's): the tests do not wait for the
// program's own half a second per passphrase.
void PutLockedFile(const QByteArray &plain, const QString &passphrase = Passphrase)
{
    WriteFixture(LockedDataFile(), Seal(*QuickSealKeys(passphrase.toUtf8()), plain));
}

QByteArray LockedBytes()
{
    return ReadFileBytes(LockedDataFile());
}

// The names in the data file's folder, the test executable's aside.
QStringList FolderEntries()
{
    // Hidden and system entries are listed too, so that a leftover file with a dot name shows up
    // when two listings are compared.
    QStringList names =
        QFileInfo(TestDataFile())
            .dir()
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    return names;
}

// Whether the passphrase opens the locked file.
bool Opens(const QString &passphrase)
{
    // The keys themselves are dropped; only whether UnlockKeys throws counts here.
    try {
        UnlockKeys(LockedDataFile(), SecretBytes::FromText(passphrase));
        return true;
    } catch (const SealError &error) {
        // Only a wrong passphrase means "does not open". Other errors, such as a damaged file, go
        // on to the caller, so they cannot pass for a refused passphrase.
        if (error.GetKind() != SealError::Kind::WrongPassphrase)
            throw;
        return false;
    }
}

// The modal windows as they come, answered one step each, in order; a
// window with no step left is closed and fails the test.
class Answers
{
public:
    using Step = std::function<void(QWidget *)>;
    // The watcher calls back through this pointer, so the object must stay where it was built.
    // Build it before the action that opens the first window, and keep it in scope until the last
    // one is answered.
    explicit Answers(QList<Step> steps)
        : m_steps(std::move(steps)), m_watcher([this](QWidget *modal) { Next(modal); })
    {
    }

    QStringList Shown() const { return m_watcher.shown; }
    // A step is removed before it runs, so this turns true when the last step begins, not when its
    // effects are complete. Tests that wait on it in the event loop have to wait for the result as
    // well.
    bool AllTaken() const { return m_steps.isEmpty(); }
    // What each window showed: a message box its text, a passphrase dialog
    // its visible labels.
    QStringList texts;
    // Filled together with the texts, so the same index in both lists belongs to the same window;
    // a window that is not a message box gets NoIcon.
    QList<QMessageBox::Icon> icons;

private:
    // What the window shows is recorded before the step runs, because the step usually closes it.
    // An unexpected window is therefore recorded too.
    void Next(QWidget *modal)
    {
        QStringList labels;
        // Hidden labels are left out, so a warning the dialog holds but does not show is not
        // counted as said. The texts are joined in the order findChildren gives them.
        for (QLabel *label : modal->findChildren<QLabel *>()) {
            if (label->isVisible())
                labels << label->text();
        }
        auto *box = qobject_cast<QMessageBox *>(modal);
        texts << (box ? box->text() : labels.join(u'\n'));
        icons << (box ? box->icon() : QMessageBox::NoIcon);
        if (m_steps.isEmpty()) {
            // Closing the window ends its modal loop; left open, it would keep the test waiting.
            // QFAIL then returns from this function, so takeFirst() is not reached with an empty
            // list.
            modal->close();
            QFAIL(qPrintable(QStringLiteral("no answer for %1")
                                 .arg(QString::fromLatin1(modal->metaObject()->className()))));
        }
        // The step leaves the list before it is called, so a window that opens while it is still
        // running gets the next step and not the same one again.
        m_steps.takeFirst()(modal);
    }

    // Declared ahead of the watcher on purpose of order: members are built in this order and
    // destroyed in reverse, so the steps exist for as long as the watcher can call Next().
    QList<Step> m_steps;
    ModalWatcher m_watcher;
};

// Gives null for another kind of window after closing it, so the caller's failed check does not
// leave a modal window open.
PassphraseDialog *AsPassphraseDialog(QWidget *modal)
{
    auto *dialog = qobject_cast<PassphraseDialog *>(modal);
    if (!dialog)
        modal->close();
    return dialog;
}

// Types the passphrase in every field of the dialog, then OK.
Answers::Step Typed(const QString &passphrase, std::function<void()> first = {})
{
    // The optional first callback runs while the dialog is open and nothing is typed yet. Tests
    // use it to look at the program's state behind the dialog, or to change a file meanwhile.
    return [passphrase, first](QWidget *modal) {
        PassphraseDialog *dialog = AsPassphraseDialog(modal);
        QVERIFY2(dialog, modal->metaObject()->className());
        if (first)
            first();
        // All fields get the same text, so one step serves a dialog with a single field as well as
        // one that has several.
        for (QLineEdit *field : dialog->findChildren<QLineEdit *>())
            field->setText(passphrase);
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    };
}

Answers::Step CancelledDialog(std::function<void()> first = {})
{
    return [first](QWidget *modal) {
        PassphraseDialog *dialog = AsPassphraseDialog(modal);
        QVERIFY2(dialog, modal->metaObject()->className());
        if (first)
            first();
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
    };
}

Answers::Step Pressed(QMessageBox::StandardButton button)
{
    // The button must be one the box offers, since button() gives null for a standard button that
    // was not added.
    return [button](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            modal->close();
            QFAIL(modal->metaObject()->className());
        }
        box->button(button)->click();
    };
}

// The file menu's entries as shown: texts, "-" for a separator.
QStringList ShownFileMenu()
{
    QStringList entries;
    for (QAction *action : Form1->mnuFile->actions()) {
        // Separators count like entries, so one left over beside a hidden command makes the
        // comparison fail.
        if (action->isVisible())
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return entries;
}

void EmitLockDue(AwayWatcher::Reason reason = AwayWatcher::Reason::SessionLocked)
{
    // Emits the watcher's own signal, so no real session lock or idle time is needed. The watcher
    // exists only while the register is locked, so call this after the locked start. When the
    // check fails it returns from this helper alone, before the emit.
    QVERIFY(ProgramAwayLock && ProgramAwayLock->Watcher());
    emit ProgramAwayLock->Watcher()->lockDue(reason);
}

// Started on the locked register, its passphrase given.
void StartLocked(const QByteArray &plain = Cards)
{
    // The file has to be in place before the start, which decides from it whether to ask. Other
    // contents may be passed, but they must list the same two entries, as the last check here
    // compares against them.
    PutLockedFile(plain);
    Answers answers{{Typed(Passphrase)}};
    // No value means the program is up and running; a start that ends at once gives its exit code
    // instead, 0 after a cancel and 1 after a refusal.
    QVERIFY(!StartProgram().has_value());
    QVERIFY(answers.AllTaken());
    QCOMPARE(ListEntries(), CardEntries);
}

} // namespace

void TestRegisterLock::initTestCase()
{
    RequireTemporaryDataDirectory();
    PrepareApplication(*qApp);
}

void TestRegisterLock::init()
{
    // QtTest calls this after the _data function has built its table, so files written while
    // building the rows are cleared before the first row runs.
    RemoveDataFile();
}

void TestRegisterLock::cleanup()
{
    // The program ends before its file is removed, since a running one reacts to changes of the
    // file. This also runs after failed tests and after starts that were refused.
    EndProgram();
    RemoveDataFile();
}

void TestRegisterLock::lockCommandsFollowTheRegister_data()
{
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QStringList>("entries");
    // Both rows give the complete menu in order, so a new menu entry has to be added to both. The
    // single lock command of the plain register gives way to three commands in the locked one.
    QTest::newRow("plain") << false << QStringList{"Ú&j...",
                                                   "-",
                                                   "&Szerkeszt...",
                                                   "-",
                                                   "&Töröl",
                                                   "-",
                                                   "&Lezárás jelmondattal...",
                                                   "-",
                                                   "&Névjegy...",
                                                   "-",
                                                   "&Kilép"};
    QTest::newRow("locked") << true
                            << QStringList{"Ú&j...",
                                           "-",
                                           "&Szerkeszt...",
                                           "-",
                                           "&Töröl",
                                           "-",
                                           "Jelmondat &módosítása...",
                                           "&Feloldás véglegesen...",
                                           "Le&zárás most",
                                           "-",
                                           "&Névjegy...",
                                           "-",
                                           "&Kilép"};
}

void TestRegisterLock::lockCommandsFollowTheRegister()
{
    QFETCH(bool, locked);
    QFETCH(QStringList, entries);
    if (locked)
        StartLocked();
    else
        QVERIFY(!StartProgram().has_value());
    QCOMPARE(Form1->RegisterLocked(), locked);
    QCOMPARE(ShownFileMenu(), entries);
    // Each entry shown has an access key of its own.
    QStringList keys;
    for (const QString &entry : entries) {
        if (entry == u"-")
            continue;
        const qsizetype mark = entry.indexOf(u'&');
        QVERIFY2(mark >= 0 && mark + 1 < entry.size(), qPrintable(entry));
        // Case is dropped because an access key is the same in either case: "Le&zárás most" has
        // its mark at 2 and gives "z".
        keys << entry.mid(mark + 1, 1).toLower();
    }
    keys.removeDuplicates();
    // Duplicates would leave fewer keys than commands. The locked row has 13 entries, 5 of them
    // separators, so 8 different keys must remain.
    QCOMPARE(keys.size(), entries.size() - entries.count("-"));
    // The watcher listens only while the register is locked.
    QCOMPARE(ProgramAwayLock->Watcher() != nullptr, locked);
}

void TestRegisterLock::lockingSealsTheCardsAndKeepsThemShown()
{
    PutDataFile(Cards);
    QVERIFY(!StartProgram().has_value());
    {
        // The block destroys this Answers before the second one is built below; with no steps left
        // it would close the next dialog and fail the test.
        Answers answers{{Typed(Passphrase)}};
        Form1->mnuLock->trigger();
        QCOMPARE(answers.Shown(), QStringList{"PassphraseDialog"});
        QVERIFY(answers.texts[0].contains(PassphraseDialog::NoRecoveryText()));
    }
    QVERIFY(!QFileInfo::exists(TestDataFile()));
    const QByteArray sealed = LockedBytes();
    QVERIFY(LooksSealed(sealed));
    for (const QByteArray &code : Codes)
        QVERIFY2(!sealed.contains(code), code.constData());
    // Nothing beside it holds a code either.
    for (const QString &name : FolderEntries()) {
        const QByteArray bytes = ReadFileBytes(QFileInfo(TestDataFile()).dir().filePath(name));
        for (const QByteArray &code : Codes)
            QVERIFY2(!bytes.contains(code), qPrintable(name + u' ' + QString::fromLatin1(code)));
    }
    QCOMPARE(ListEntries(), CardEntries);
    QVERIFY(Form1->RegisterLocked());
    QVERIFY(ProgramAwayLock->Watcher());
    QVERIFY(Opens(Passphrase));

    // The next start opens it with the passphrase.
    EndProgram();
    // Both starts happen in one process, so keys kept from the first are dropped here to make the
    // second depend on the passphrase, as a new process would.
    ForgetRegisterKeys(LockedDataFile());
    Answers answers{{Typed(Passphrase)}};
    QVERIFY(!StartProgram().has_value());
    QCOMPARE(ListEntries(), CardEntries);
}

// Another program saved the register while the passphrase was typed.
void TestRegisterLock::lockingAFileChangedMeanwhileLocksNothing()
{
    PutDataFile(Cards);
    QVERIFY(!StartProgram().has_value());
    const QByteArray changed = "+36 20 3333333,1,2,3,4,5\r\n";
    // The file is replaced after the lock command has opened its dialog and before OK is pressed,
    // so the command meets contents other than those the list was loaded from.
    Answers answers{{Typed(Passphrase, [&] { PutDataFile(changed); }), Pressed(QMessageBox::Ok)}};
    Form1->mnuLock->trigger();
    QCOMPARE(answers.Shown(), (QStringList{"PassphraseDialog", "QMessageBox"}));
    QCOMPARE(answers.texts[1], ChangedMeanwhileText());
    QVERIFY(!QFileInfo::exists(LockedDataFile()));
    QCOMPARE(DataFileBytes(), changed);
    // The list now shows the other program's card: the refused lock also took over the changed
    // file.
    QCOMPARE(ListEntries(), QStringList{"+36 20 3333333"});
    QVERIFY(!Form1->RegisterLocked());
}

void TestRegisterLock::startAsksForThePassphrase_data()
{
    QTest::addColumn<QStringList>("typed"); // "" cancels
    QTest::addColumn<bool>("opened");
    QTest::newRow("right") << QStringList{Passphrase} << true;
    // Differs from the right passphrase only in "o" for "ö".
    QTest::newRow("wrong, then right") << QStringList{"korte alma 1984", Passphrase} << true;
    QTest::newRow("cancelled") << QStringList{""} << false;
    QTest::newRow("wrong, then cancelled") << QStringList{"x", ""} << false;
}

void TestRegisterLock::startAsksForThePassphrase()
{
    QFETCH(QStringList, typed);
    QFETCH(bool, opened);
    PutLockedFile(Cards);
    const QByteArray before = LockedBytes();
    const QStringList folder = FolderEntries();
    QList<Answers::Step> steps;
    for (const QString &passphrase : typed)
        steps << (passphrase.isEmpty() ? CancelledDialog() : Typed(passphrase));
    Answers answers(steps);
    const std::optional<int> exitCode = StartProgram();
    QVERIFY(answers.AllTaken());
    // One dialog per typed entry and no more: "x" followed by a cancel must show exactly two.
    QCOMPARE(answers.Shown(), QStringList(typed.size(), "PassphraseDialog"));
    // Asked again after a wrong one, saying so.
    for (qsizetype i = 0; i < typed.size(); ++i)
        QCOMPARE(answers.texts[i].contains(PassphraseDialog::WrongText()), i > 0);
    if (opened) {
        QVERIFY(!exitCode.has_value());
        QVERIFY(Form1->isVisible());
        QCOMPARE(ListEntries(), CardEntries);
        QCOMPARE(RecordList->FileName(), LockedDataFile());
    } else {
        // The fallback of -1 keeps a program that is still running from passing for one that ended
        // with 0.
        QCOMPARE(exitCode.value_or(-1), 0);
        QVERIFY(!Form1);
        QVERIFY(!RecordList);
        QCOMPARE(LockedBytes(), before);
        QCOMPARE(FolderEntries(), folder);
    }
}

void TestRegisterLock::startRefusesALockedFileItCannotOpen_data()
{
    QTest::addColumn<QByteArray>("bytes"); // empty: a link to a file no read succeeds on
    QTest::addColumn<bool>("asked");       // for the passphrase first: the header is intact
    QTest::addColumn<QString>("said");
    QByteArray sealed;
    {
        // Writes a real sealed file only to read its bytes back; the damaged rows are altered
        // copies of it.
        PutLockedFile(Cards);
        sealed = LockedBytes();
        RemoveDataFile();
    }
    QByteArray headerChanged = sealed;
    // Flipping the lowest bit is sure to change the byte while the length stays the same.
    headerChanged[120] = char(headerChanged[120] ^ 1); // its checksum
    QByteArray contentChanged = sealed;
    // This byte lies past the header, so the passphrase is still asked for and accepted, and the
    // damage comes out only when the content is opened.
    contentChanged[140] = char(contentChanged[140] ^ 1);
    QTest::newRow("plain cards under the locked name")
        << Cards << false << "nem zárolt nyilvántartás";
    QTest::newRow("header changed") << headerChanged << false << "sérült";
    QTest::newRow("cut short in the header") << sealed.first(60) << false << "sérült";
    QTest::newRow("unreadable") << QByteArray() << false << "nem olvasható";
    QTest::newRow("content changed") << contentChanged << true << "sérült";
    QTest::newRow("cut short in the content")
        << sealed.first(sealed.size() - 1) << true << "sérült";
}

void TestRegisterLock::startRefusesALockedFileItCannotOpen()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, asked);
    QFETCH(QString, said);
    // The link can be followed and opened, but reading from the start fails because no memory is
    // mapped there. Unlike missing permissions, this also holds when the tests run as root.
    if (bytes.isEmpty())
        QVERIFY(QFile::link("/proc/self/mem", LockedDataFile()));
    else
        WriteFixture(LockedDataFile(), bytes);
    const QStringList folder = FolderEntries();
    QList<Answers::Step> steps;
    if (asked)
        steps << Typed(Passphrase);
    steps << Pressed(QMessageBox::Ok);
    Answers answers(steps);
    QCOMPARE(StartProgram().value_or(-1), 1);
    QVERIFY(answers.AllTaken());
    QCOMPARE(answers.Shown().size(), steps.size()); // the message, and nothing after it
    QCOMPARE(answers.Shown().constLast(), "QMessageBox");
    QCOMPARE(answers.icons.constLast(), QMessageBox::Critical);
    const QString text = answers.texts.constLast();
    QVERIFY2(text.contains(said), qPrintable(text));
    QVERIFY2(text.contains(LockedDataFile()), qPrintable(text));
    QVERIFY(!Form1);
    QVERIFY(!RecordList);
    if (bytes.isEmpty())
        QCOMPARE(QFileInfo(LockedDataFile()).symLinkTarget(), "/proc/self/mem");
    else
        QCOMPARE(LockedBytes(), bytes);
    // A refused start adds and removes nothing in the folder, so the file stays available as it
    // was.
    QCOMPARE(FolderEntries(), folder);
}

// An older version saved the register plain beside the locked one.
void TestRegisterLock::plainVersionBesideIsMergedAndSaid()
{
    // The first card goes into the locked file and the second, from the same index on, into the
    // plain one, so the full list can only come from merging both.
    PutLockedFile(Cards.first(Cards.indexOf('\n') + 1));
    const QByteArray plainCard = Cards.sliced(Cards.indexOf('\n') + 1);
    PutDataFile(plainCard);
    Answers answers{{Typed(Passphrase), Pressed(QMessageBox::Ok)}};
    QVERIFY(!StartProgram().has_value());
    // The message may come after the start has returned, so the event loop runs until it is there;
    // the 30 seconds are a limit, not a delay.
    QTRY_COMPARE_WITH_TIMEOUT(answers.Shown().size(), 2, 30000);
    QCOMPARE(answers.icons[1], QMessageBox::Warning);
    QCOMPARE(answers.texts[1], PlainVersionsMergedText({TestDataFile()}));
    QCOMPARE(ListEntries(), CardEntries);
    QVERIFY(!QFileInfo::exists(TestDataFile()));
    const QByteArray sealed = LockedBytes();
    QVERIFY(LooksSealed(sealed));
    // This code belongs to the card that was in the plain file, so it must have reached the locked
    // file in sealed form only.
    QVERIFY(!sealed.contains("7390"));
}

void TestRegisterLock::changingThePassphrase_data()
{
    QTest::addColumn<bool>("changed");
    QTest::newRow("changed") << true;
    QTest::newRow("cancelled at the new one") << false;
}

void TestRegisterLock::changingThePassphrase()
{
    QFETCH(bool, changed);
    StartLocked();
    const QByteArray before = LockedBytes();
    const QString newPassphrase = QStringLiteral("új jelmondat");
    // The current passphrase is asked for until it is right, and only then the new one, so the
    // cancelled row cancels the third dialog.
    Answers answers{
        {Typed("rossz"), Typed(Passphrase), changed ? Typed(newPassphrase) : CancelledDialog()}};
    Form1->mnuChangePassphrase->trigger();
    QVERIFY(answers.AllTaken());
    QCOMPARE(answers.Shown(), QStringList(3, "PassphraseDialog"));
    QVERIFY(answers.texts[1].contains(PassphraseDialog::WrongText()));
    QVERIFY(answers.texts[2].contains(PassphraseDialog::NoRecoveryText()));
    // Exactly one of the two passphrases opens the file afterwards: the new one if changed, else
    // the old one.
    QCOMPARE(Opens(newPassphrase), changed);
    QCOMPARE(Opens(Passphrase), !changed);
    if (!changed)
        QCOMPARE(LockedBytes(), before);
    QCOMPARE(ListEntries(), CardEntries);
    QVERIFY(Form1->RegisterLocked());
    QVERIFY(!QFileInfo::exists(TestDataFile()));
}

void TestRegisterLock::unlockingForGood_data()
{
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("yes") << QMessageBox::Yes;
    QTest::newRow("no") << QMessageBox::No;
}

void TestRegisterLock::unlockingForGood()
{
    QFETCH(QMessageBox::StandardButton, answer);
    StartLocked();
    const QByteArray before = LockedBytes();
    // The passphrase is asked for again although the register is already open, and the question
    // comes after it.
    Answers answers{{Typed(Passphrase), Pressed(answer)}};
    Form1->mnuUnlockForGood->trigger();
    QCOMPARE(answers.Shown(), (QStringList{"PassphraseDialog", "QMessageBox"}));
    QCOMPARE(answers.icons[1], QMessageBox::Question);
    QCOMPARE(answers.texts[1], UnlockForGoodQuestion(TestDataFile()));
    QCOMPARE(ListEntries(), CardEntries);
    if (answer == QMessageBox::Yes) {
        // Byte for byte the original cards, line ends included, so sealing and unlocking lose
        // nothing.
        QCOMPARE(DataFileBytes(), Cards);
        QVERIFY(!QFileInfo::exists(LockedDataFile()));
        QVERIFY(!Form1->RegisterLocked());
        QVERIFY(!ProgramAwayLock->Watcher());
        QVERIFY(!RegisterKeysOf(LockedDataFile()));
    } else {
        QCOMPARE(LockedBytes(), before);
        QVERIFY(!QFileInfo::exists(TestDataFile()));
        QVERIFY(Form1->RegisterLocked());
    }
}

void TestRegisterLock::awayLockHidesForgetsAndAsksAgain_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("session locked") << "session locked";
    QTest::newRow("lock now") << "lock now";
    QTest::newRow("idle, a card shown read-only") << "idle, card shown";
}

void TestRegisterLock::awayLockHidesForgetsAndAsksAgain()
{
    QFETCH(QString, how);
    StartLocked();
    const QByteArray before = LockedBytes();
    bool listHidden = false, cardsFreed = false, keysForgotten = false;
    // Runs behind the passphrase dialog of the lock. The state it looks at is gone once the
    // passphrase is given, so it is kept in flags, which stay false if the dialog never comes.
    const auto whileLocked = [&] {
        listHidden = !Form1->isVisible() && !Form2->isVisible();
        cardsFreed = !RecordList && Form1->ListModel->rowCount() == 0;
        keysForgotten = !RegisterKeysOf(LockedDataFile()) && !LockedRegisterKeys();
    };
    QList<Answers::Step> steps;
    if (how == u"idle, card shown")
        steps << [](QWidget *modal) {
            // The step does not close the card window itself; the lock has to do that, which the
            // visibility check at the end confirms.
            QCOMPARE(modal, Form2);
            QVERIFY(!AwayLock::EditingCard());
            EmitLockDue(AwayWatcher::Reason::Idle);
        };
    steps << Typed(Passphrase, whileLocked);
    Answers answers(steps);
    if (how == u"session locked")
        EmitLockDue();
    else if (how == u"lock now")
        Form1->mnuLockNow->trigger();
    else
        Form1->mnuRecord->trigger();
    QVERIFY(answers.AllTaken());
    QVERIFY(listHidden);
    QVERIFY(cardsFreed);
    QVERIFY(keysForgotten);
    QVERIFY(Form1->isVisible());
    QVERIFY(!Form2->isVisible()); // the card shown was closed
    QVERIFY(!ProgramAwayLock->Locked());
    QCOMPARE(ListEntries(), CardEntries);
    QVERIFY(RegisterKeysOf(LockedDataFile()));
    // Locking and opening again must not rewrite the file.
    QCOMPARE(LockedBytes(), before);
}

// Edited or entered new, a card is never lost to the lock: it comes once the
// record window closes, saved or left.
void TestRegisterLock::lockWaitsForTheCardBeingEdited_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("saved");
    QTest::newRow("edited, left") << int(TForm2::EditMode) << false;
    QTest::newRow("new, saved") << int(TForm2::NewMode) << true;
}

void TestRegisterLock::lockWaitsForTheCardBeingEdited()
{
    QFETCH(int, mode);
    QFETCH(bool, saved);
    StartLocked();
    const QByteArray before = LockedBytes();
    bool editing = false, lockWaited = false, lockedAfterClose = false;
    const QString newCard = QStringLiteral("+36 20 4444444");
    Answers answers{
        {[&](QWidget *modal) {
             QCOMPARE(modal, Form2);
             editing = AwayLock::EditingCard();
             EmitLockDue();
             // Taken right after the signal returns: both windows are still up and the records are
             // still loaded, so the lock was put off and not just slow to hide them.
             lockWaited = Form2->isVisible() && Form1->isVisible() && RecordList &&
                          !ProgramAwayLock->Locked();
             if (saved) {
                 Form2->SetValue(1, newCard);
                 Form2->btnSave->click();
             } else {
                 Form2->mnuBackClick();
             }
         },
         Typed(Passphrase, [&] { lockedAfterClose = !Form1->isVisible() && !RecordList; })}};
    if (mode == TForm2::EditMode)
        Form1->mnuEdit->trigger();
    else
        Form1->mnuNew->trigger();
    QVERIFY(answers.AllTaken());
    QCOMPARE(answers.Shown(), (QStringList{"TForm2", "PassphraseDialog"}));
    QVERIFY(editing);
    QVERIFY(lockWaited);
    QVERIFY(lockedAfterClose);
    QVERIFY(Form1->isVisible());
    if (saved) {
        QCOMPARE(ListEntries(), (QStringList{newCard, CardEntries[0], CardEntries[1]}));
        QVERIFY(LooksSealed(LockedBytes()));
    } else {
        QCOMPARE(ListEntries(), CardEntries);
        // Leaving the card without saving writes nothing, even with a lock waiting.
        QCOMPARE(LockedBytes(), before);
    }
}

// Another machine gives the register a new passphrase while it is open
// here: the program says so, locks, and opens it with the new one, its
// cards shown; nothing is written meanwhile.
void TestRegisterLock::anotherPassphraseGivenElsewhereAsksForIt()
{
    StartLocked();
    // The replacement holds only one of the two cards, so the shorter list at the end proves that
    // the new file was loaded.
    const QByteArray oneCard = Cards.first(Cards.indexOf('\n') + 1);
    // The passphrase typed first is the old one, which the replaced file no longer accepts, so the
    // dialog has to come a second time.
    Answers answers{{Pressed(QMessageBox::Ok), Typed(Passphrase), Typed("az uj jelmondat")}};
    // Written under another name and then renamed, so the program never finds a half-written file
    // under the locked name.
    const QString replacement = LockedDataFile() + ".new";
    WriteFixture(replacement, Seal(*QuickSealKeys("az uj jelmondat"), oneCard));
    const QByteArray written = ReadFileBytes(replacement);
    // QFile::rename() does not overwrite, so while the locked file exists the first attempt fails
    // and the file is removed before the second.
    QVERIFY(QFile::rename(replacement, LockedDataFile()) ||
            (QFile::remove(LockedDataFile()) && QFile::rename(replacement, LockedDataFile())));
    QTRY_VERIFY_WITH_TIMEOUT(answers.AllTaken(), 30000);
    QCOMPARE(answers.texts[0], AnotherPassphraseText());
    // The same dialog as before with the wrong-passphrase line added as its last visible label.
    QCOMPARE(answers.texts[2], answers.texts[1] + u'\n' + PassphraseDialog::WrongText());
    QTRY_COMPARE_WITH_TIMEOUT(ListEntries(), CardEntries.first(1), 30000);
    QVERIFY(Form1->isVisible());
    QCOMPARE(LockedBytes(), written);
}

void TestRegisterLock::lockDueTwiceAsksOnce()
{
    StartLocked();
    // Two more signals and the menu command arrive while the dialog is already open. There is no
    // second step, so another dialog would be closed and fail the test.
    Answers answers{{Typed(Passphrase, [] {
        EmitLockDue(AwayWatcher::Reason::SessionLocked);
        EmitLockDue(AwayWatcher::Reason::ScreenSaverOn);
        Form1->mnuLockNow->trigger();
    })}};
    EmitLockDue(AwayWatcher::Reason::SessionLocked);
    QVERIFY(answers.AllTaken());
    // Gives a lock that was queued instead of dropped the chance to show its dialog before the
    // count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(answers.Shown(), QStringList{"PassphraseDialog"});
    QVERIFY(Form1->isVisible());
    QCOMPARE(ListEntries(), CardEntries);
}

void TestRegisterLock::cancelAfterALockEndsTheProgram()
{
    StartLocked();
    const QByteArray before = LockedBytes();
    // Needs the away lock that the start created, and must be listening before the signal is
    // emitted.
    QSignalSpy endDue(ProgramAwayLock, &AwayLock::endDue);
    Answers answers{{CancelledDialog()}};
    EmitLockDue();
    QVERIFY(answers.AllTaken());
    QCOMPARE(endDue.count(), 1);
    QVERIFY(!RecordList);
    // The window object still exists, only hidden: the cancel asks for the end through the signal,
    // and cleanup() does the ending here.
    QVERIFY(!Form1->isVisible());
    QVERIFY(!RegisterKeysOf(LockedDataFile()));
    QCOMPARE(LockedBytes(), before);
    QVERIFY(!QFileInfo::exists(TestDataFile()));
}

// Makes the QApplication that initTestCase() uses. The class has Q_OBJECT and is declared in a
// source file, so its moc output is included below it.
QTEST_MAIN(TestRegisterLock)
#include "quickseal.h"
#include "tst_registerlock.moc"
