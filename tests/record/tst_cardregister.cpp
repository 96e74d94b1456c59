// The register of one run: saving a card into the file and the store, and
// the changes it announces to a view, position by position.
#include "record/cardregister.h"
#include "record/recorderrors.h"
#include "savedmerged.h"
#include "testfiles.h"

#include <QDir>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

class TestCardRegister : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void saveAnnouncesItsChanges_data();
    void saveAnnouncesItsChanges();
    void failedSaveChangesNothing();
    void unreadFileIsNeverReplaced();
    void deleteReachesTheFileWithTheNextSave();
    void openOfMissingFileIsEmpty();
    void failedDirectorySyncKeepsTheSavedCard();
    void refreshFollowsAnotherProgram();
    void refreshLeavesTheStoreWhenTheFileIsGoneOrUnreadable_data();
    void refreshLeavesTheStoreWhenTheFileIsGoneOrUnreadable();
    void refreshWaitsWhileHeld_data();
    void refreshWaitsWhileHeld();
    void followsItsFileByItself();
    void conflictCopyIsMergedAfterARefresh();
    void errorAfterARefreshIsSignalled();
    void destroyedWhileReading();
    void followsItsFolderWhenMoved();
    void linkOutOfAMovedFolderIsFollowed();
    void historyThatCannotBeWrittenIsToldOnce();

private:
    // The announcements heard so far, in order, e.g. "remove 1", "insert 0".
    QStringList Heard() const { return m_heard; }
    void Listen(CardRegister &cards);

    QString m_file;
    std::unique_ptr<QTemporaryDir> m_dir;
    QStringList m_heard;
};

void TestCardRegister::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_file = m_dir->filePath("chipnote.txt");
    m_heard.clear();
}

void TestCardRegister::Listen(CardRegister &cards)
{
    connect(&cards, &CardRegister::aboutToRemove, this,
            [this](int position) { m_heard << QStringLiteral("remove %1").arg(position); });
    connect(&cards, &CardRegister::aboutToInsert, this,
            [this](int position) { m_heard << QStringLiteral("insert %1").arg(position); });
    connect(&cards, &CardRegister::aboutToReset, this, [this] { m_heard << "reset"; });
    // Each "about to" is followed by its "done" before anything else.
    connect(&cards, &CardRegister::removed, this, [this] { m_heard.last() += " done"; });
    connect(&cards, &CardRegister::inserted, this, [this] { m_heard.last() += " done"; });
    connect(&cards, &CardRegister::reset, this, [this] { m_heard.last() += " done"; });
}

void TestCardRegister::saveAnnouncesItsChanges_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("replaced");
    QTest::addColumn<QByteArray>("fileChangedMeanwhile"); // empty: not changed
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("position");
    QTest::addColumn<bool>("merged");
    QTest::addColumn<QStringList>("heard");
    QTest::addColumn<QByteArray>("fileAfter");

    // clang-format off
    QTest::newRow("new card")
        << QByteArray("a,1\r\nc,3\r\n") << QByteArray("b,2") << -1 << QByteArray()
        << int(SavedCard::Saved) << 1 << false << QStringList{"insert 1 done"}
        << QByteArray("a,1\r\nb,2\r\nc,3\r\n");
    QTest::newRow("new card equal to a stored one")
        << QByteArray("a,1\r\nc,3\r\n") << QByteArray("C,3") << -1 << QByteArray()
        << int(SavedCard::AlreadyStored) << 1 << false << QStringList{}
        << QByteArray("a,1\r\nc,3\r\n");
    QTest::newRow("edit moves the card")
        << QByteArray("a,1\r\nc,3\r\n") << QByteArray("d,1") << 0 << QByteArray()
        << int(SavedCard::Saved) << 1 << false << QStringList{"remove 0 done", "insert 1 done"}
        << QByteArray("c,3\r\nd,1\r\n");
    QTest::newRow("edit moves the card up")
        << QByteArray("b,1\r\nc,3\r\n") << QByteArray("a,3") << 1 << QByteArray()
        << int(SavedCard::Saved) << 0 << false << QStringList{"remove 1 done", "insert 0 done"}
        << QByteArray("a,3\r\nb,1\r\n");
    QTest::newRow("edit unchanged rewrites the file")
        << QByteArray("c,3\r\na,1\r\n") << QByteArray("c,3") << 1 << QByteArray()
        << int(SavedCard::Saved) << 1 << false << QStringList{"remove 1 done", "insert 1 done"}
        << QByteArray("a,1\r\nc,3\r\n");
    QTest::newRow("edit into another stored card")
        << QByteArray("a,1\r\nc,3\r\n") << QByteArray("A,1") << 1 << QByteArray()
        << int(SavedCard::Saved) << 0 << false << QStringList{"remove 1 done"}
        << QByteArray("a,1\r\n");
    QTest::newRow("file changed elsewhere is merged")
        << QByteArray("a,1\r\nc,3\r\n") << QByteArray("b,2") << -1 << QByteArray("c,3\r\nz,9\r\n")
        << int(SavedCard::Saved) << 0 << true << QStringList{"reset done"}
        << QByteArray("b,2\r\nc,3\r\nz,9\r\n");
    // clang-format on
}

void TestCardRegister::saveAnnouncesItsChanges()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, line);
    QFETCH(int, replaced);
    QFETCH(QByteArray, fileChangedMeanwhile);
    QFETCH(int, outcome);
    QFETCH(int, position);
    QFETCH(bool, merged);
    QFETCH(QStringList, heard);
    QFETCH(QByteArray, fileAfter);

    WriteFixture(m_file, file);
    CardRegister cards;
    cards.Open(m_file);
    Listen(cards);
    if (!fileChangedMeanwhile.isEmpty()) {
        QTest::qSleep(10); // a new modification time even on coarse clocks
        WriteFixture(m_file, fileChangedMeanwhile);
    }

    SavedCard saved;
    QCOMPARE(SavedMerged(cards, line, replaced, &saved), merged);
    QCOMPARE(int(saved.outcome), outcome);
    QCOMPARE(saved.position, position);
    QCOMPARE(Heard(), heard);
    QCOMPARE(ReadFileBytes(m_file), fileAfter);
    // The store is what the file holds, and the saved card is where reported.
    QByteArray stored;
    for (const RecordLine &storedLine : cards.Store().Lines())
        stored += storedLine + "\r\n";
    QCOMPARE(stored, fileAfter);
    QCOMPARE(cards.IndexOf(line), position);
}

void TestCardRegister::failedSaveChangesNothing()
{
    WriteFixture(m_file, "a,1\r\nc,3\r\n");
    CardRegister cards;
    cards.Open(m_file);
    Listen(cards);
    {
        const FileSizeLimit full(0);
        try {
            cards.SaveCard("b,2", 0);
            QFAIL("no error");
        } catch (const EWriteError &error) {
            QCOMPARE(error.Detail(), "write: " + QString::fromLocal8Bit(strerror(EFBIG)));
        }
    }
    QCOMPARE(Heard(), QStringList());
    QCOMPARE(cards.Count(), 2);
    QCOMPARE(cards.Get(0), QByteArray("a,1"));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nc,3\r\n"));
    // A retry without the fault saves the same edit.
    QCOMPARE(cards.SaveCard("b,2", 0).position, 0);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("b,2\r\nc,3\r\n"));
}

void TestCardRegister::unreadFileIsNeverReplaced()
{
    // A FIFO is an entry that exists and is refused as a data file.
    QVERIFY(::mkfifo(QFile::encodeName(m_file).constData(), 0600) == 0);
    CardRegister cards;
    QVERIFY_THROWS_EXCEPTION(EFOpenError, cards.Open(m_file));
    QVERIFY(cards.LoadFailed());
    QCOMPARE(cards.Count(), 0);
    Listen(cards);
    QVERIFY_THROWS_EXCEPTION(UnreadDataFileError, cards.SaveCard("a,1", -1));
    QCOMPARE(Heard(), QStringList());
    QVERIFY(QFileInfo(m_file).isFile() == false); // still the FIFO
}

void TestCardRegister::deleteReachesTheFileWithTheNextSave()
{
    WriteFixture(m_file, "a,1\r\nb,2\r\nc,3\r\n");
    CardRegister cards;
    cards.Open(m_file);
    Listen(cards);
    cards.Delete(1);
    QCOMPARE(Heard(), QStringList{"remove 1 done"});
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nb,2\r\nc,3\r\n"));
    cards.SaveCard("d,4", -1);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nc,3\r\nd,4\r\n"));
}

void TestCardRegister::openOfMissingFileIsEmpty()
{
    CardRegister cards;
    Listen(cards);
    cards.Open(m_file);
    QCOMPARE(cards.Count(), 0);
    QVERIFY(!cards.LoadFailed());
    QVERIFY(!QFileInfo::exists(m_file));
    QCOMPARE(Heard(), QStringList{"reset done"});
}

void TestCardRegister::failedDirectorySyncKeepsTheSavedCard()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    WriteFixture(m_file, "a,1\r\n");
    // Only the directory is synced with fsync (the file with fdatasync); the
    // first one fails.
    const QString result = RunSelfAsChild(
        {strace, "-f", "-o", "/dev/null", "-e", "trace=fsync", "-e",
         "inject=fsync:error=EIO:when=1"},
        {"CHIPNOTE_TEST_REGISTER=" + m_file,
         // LeakSanitizer cannot run under a tracer.
         "ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0"});
    // The error is reported, yet the file holds the card, and so does the
    // store; the next save builds on that file instead of merging it back.
    QCOMPARE(result, "first: " + QString::fromUtf8(EDirectorySyncError().what()) +
                         "\ncards: 2\nsecond merged: 0");
    QVERIFY(result.startsWith("first: Stream write error: the data file is saved"));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nb,2\r\nc,3\r\n"));
}

// As another program saves: a new file renamed over the old one.
static void ReplaceFile(const QString &fileName, const QByteArray &bytes)
{
    WriteFixture(fileName + ".new", bytes);
    QCOMPARE(::rename(QFile::encodeName(fileName + ".new").constData(),
                      QFile::encodeName(fileName).constData()),
             0);
}

void TestCardRegister::refreshFollowsAnotherProgram()
{
    WriteFixture(m_file, "a,1\r\nb,2\r\nc,3\r\n");
    CardRegister cards;
    cards.Open(m_file);
    cards.Delete(2);                              // "c", not saved yet
    ReplaceFile(m_file, "a,1\r\nc,3\r\nd,4\r\n"); // "b" deleted there, "d" added
    Listen(cards);
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    cards.Refresh();
    QVERIFY(refreshed.wait(10'000));
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1", "d,4"}));
    QCOMPARE(Heard(), QStringList{"reset done"});                         // one step
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nc,3\r\nd,4\r\n")); // nothing written
    // The next save builds on the file it followed: no merge needed.
    QVERIFY(!SavedMerged(cards, "e,5"));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nd,4\r\ne,5\r\n"));
}

void TestCardRegister::refreshLeavesTheStoreWhenTheFileIsGoneOrUnreadable_data()
{
    QTest::addColumn<bool>("removed");
    QTest::newRow("removed") << true;
    QTest::newRow("unreadable") << false;
}

void TestCardRegister::refreshLeavesTheStoreWhenTheFileIsGoneOrUnreadable()
{
    QFETCH(bool, removed);
    WriteFixture(m_file, "a,1\r\nb,2\r\n");
    CardRegister cards;
    cards.Open(m_file);
    QVERIFY(QFile::remove(m_file));
    if (!removed)
        QCOMPARE(::mkfifo(QFile::encodeName(m_file).constData(), 0600), 0);
    Listen(cards);
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    cards.Refresh();
    QVERIFY(refreshed.count() == 1 || refreshed.wait(10'000));
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1", "b,2"}));
    QCOMPARE(Heard(), QStringList());
}

void TestCardRegister::refreshWaitsWhileHeld_data()
{
    QTest::addColumn<bool>("readUnderWay");
    QTest::newRow("asked while held") << false;
    QTest::newRow("read under way when held") << true;
}

void TestCardRegister::refreshWaitsWhileHeld()
{
    QFETCH(bool, readUnderWay);
    WriteFixture(m_file, "a,1\r\n");
    CardRegister cards;
    cards.Open(m_file);
    ReplaceFile(m_file, "a,1\r\nb,2\r\n");
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    if (readUnderWay)
        cards.Refresh();
    cards.Hold(true); // a card is open in the record window
    if (!readUnderWay)
        cards.Refresh();
    QVERIFY(!refreshed.wait(1000)); // read or not meanwhile, nothing changes
    QCOMPARE(cards.Count(), 1);
    cards.Hold(false);
    QVERIFY(refreshed.count() == 1 || refreshed.wait(10'000));
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1", "b,2"}));
}

// Opened, the register watches its file: another program's save is
// followed without being asked.
void TestCardRegister::followsItsFileByItself()
{
    WriteFixture(m_file, "a,1\r\n");
    CardRegister cards;
    cards.Open(m_file);
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    ReplaceFile(m_file, "a,1\r\nb,2\r\n");
    QVERIFY(refreshed.wait(10'000));
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1", "b,2"}));
    QCOMPARE(cards.FileName(), m_file);
}

void TestCardRegister::conflictCopyIsMergedAfterARefresh()
{
    WriteFixture(m_file, "a,1,2,3,4,5\r\n");
    CardRegister cards;
    cards.Open(m_file);
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    QSignalSpy failed(&cards, &CardRegister::failed);
    const QString copy = m_dir->filePath("chipnote.sync-conflict-20261215-101500-ABCDEF7.txt");
    WriteFixture(copy, "a,1,2,3,4,5\r\nc,3,4,5,6,7\r\n");
    cards.Refresh(); // the file is unchanged: at once
    QCOMPARE(refreshed.count(), 1);
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1,2,3,4,5", "c,3,4,5,6,7"}));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,2,3,4,5\r\nc,3,4,5,6,7\r\n"));
    QVERIFY(!QFile::exists(copy));
    QCOMPARE(failed.count(), 0);
}

// Merging a conflict copy after a refresh fails (the data file became a
// directory): no window asked for it, so the error is signalled.
void TestCardRegister::errorAfterARefreshIsSignalled()
{
    WriteFixture(m_file, "a,1,2,3,4,5\r\n");
    CardRegister cards;
    cards.Open(m_file);
    QVERIFY(QFile::remove(m_file));
    QVERIFY(QDir().mkdir(m_file));
    WriteFixture(m_dir->filePath("chipnote.sync-conflict-20261215-101500-ABCDEF7.txt"),
                 "c,3,4,5,6,7\r\n");
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    QSignalSpy failed(&cards, &CardRegister::failed);
    cards.Refresh();
    QCOMPARE(failed.count(), 1);
    QCOMPARE(refreshed.count(), 1); // the refresh ends all the same
    try {
        std::rethrow_exception(failed[0][0].value<std::exception_ptr>());
    } catch (const EFCreateError &error) {
        QCOMPARE(error.Detail(), "not a regular file");
        QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1,2,3,4,5"}));
        return;
    } catch (...) {
    }
    QFAIL("not the error of an unwritable file");
}

// The register goes while its read in the background waits for another
// program to finish writing the file: nothing crashes, nothing is left
// behind (the sanitizer build looks for leaks), nothing is written.
void TestCardRegister::destroyedWhileReading()
{
    WriteFixture(m_file, "a,1\r\n");
    QThreadPool *pool = QThreadPool::globalInstance();
    QVERIFY(pool->waitForDone(5000));
    {
        CardRegister cards;
        cards.Open(m_file);
        ReplaceFile(m_file, "a,1\r\nb,2\r\n");
        QFile writer(m_file);
        QVERIFY(writer.open(QIODevice::Append)); // the read waits for it
        cards.Refresh();
        QTest::qSleep(100);
        QCOMPARE(pool->activeThreadCount(), 1); // still reading
        writer.close();
    }
    QVERIFY(pool->waitForDone(5000));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nb,2\r\n"));
}

// The folder renamed while the register is open: saves, refreshes, the
// history and error messages all go to where it is now, and nothing appears
// where it was.
void TestCardRegister::followsItsFolderWhenMoved()
{
    const QString before = m_dir->filePath("before");
    const QString after = m_dir->filePath("after é");
    QVERIFY(QDir().mkdir(before));
    WriteFixture(before + "/chipnote.txt", "a,1\r\n");
    CardRegister cards;
    cards.Open(before + "/chipnote.txt");
    QVERIFY(QDir().rename(before, after));
    const QString moved = after + "/chipnote.txt";
    QCOMPARE(cards.FileName(), moved);

    cards.SaveCard("b,2", -1);
    QCOMPARE(ReadFileBytes(moved), QByteArray("a,1\r\nb,2\r\n"));
    QVERIFY(QFileInfo::exists(after + "/.chipnote.txt.history"));

    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    ReplaceFile(moved, "a,1\r\nb,2\r\nc,3\r\n");
    QVERIFY(refreshed.wait(10'000));
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1", "b,2", "c,3"}));

    QVERIFY(QFile::remove(moved));
    QVERIFY(QDir().mkdir(moved)); // the file's name taken by a folder
    try {
        cards.SaveCard("d,4", -1);
        QFAIL("saved over a folder");
    } catch (const EFCreateError &error) {
        QCOMPARE(QString::fromUtf8(error.what()),
                 QStringLiteral("Unable to create file \"%1\"").arg(moved));
    }
    QVERIFY(!QFileInfo::exists(before));
}

// A register that is a link out of its folder ("../data/cards.txt") is
// saved through the link where the folder is now, and the link stays.
void TestCardRegister::linkOutOfAMovedFolderIsFollowed()
{
    const QString before = m_dir->filePath("program/before");
    QVERIFY(QDir().mkpath(before));
    QVERIFY(QDir().mkpath(m_dir->filePath("program/data")));
    WriteFixture(m_dir->filePath("program/data/cards.txt"), "a,1\r\n");
    QVERIFY(QFile::link("../data/cards.txt", before + "/chipnote.txt"));
    CardRegister cards;
    cards.Open(before + "/chipnote.txt");
    QCOMPARE(cards.Count(), 1);
    QVERIFY(QDir().rename(before, m_dir->filePath("program/after")));

    cards.SaveCard("b,2", -1);
    QCOMPARE(ReadFileBytes(m_dir->filePath("program/data/cards.txt")),
             QByteArray("a,1\r\nb,2\r\n"));
    QVERIFY(QFileInfo(m_dir->filePath("program/after/chipnote.txt")).isSymLink());
    QVERIFY(!QFileInfo::exists(before));
}

// A folder at the history's name: every save lands, the history is told
// of once, and its events waiting in memory do not grow with every save.
void TestCardRegister::historyThatCannotBeWrittenIsToldOnce()
{
    WriteFixture(m_file, "a,1\r\n");
    QVERIFY(QDir().mkdir(m_dir->filePath(".chipnote.txt.history")));
    CardRegister cards;
    cards.Open(m_file);
    QSignalSpy told(&cards, &CardRegister::historyNotKept);
    for (int i = 0; i < 40; ++i)
        cards.SaveCard("card " + QByteArray::number(i), -1);
    QVERIFY(told.wait(10'000) || told.count() == 1);
    QCoreApplication::processEvents();
    QCOMPARE(told.count(), 1);
    QVERIFY2(told[0][0].toString().contains("chipnote.txt.history"),
             qPrintable(told[0][0].toString()));
    QCOMPARE(cards.Count(), 41);
    QCOMPARE(ReadFileBytes(m_file).count("\r\n"), 41);
}

// Child: saves two cards into the register named by CHIPNOTE_TEST_REGISTER.
static int SaveTwoCards(const QString &fileName)
{
    CardRegister cards;
    cards.Open(fileName);
    try {
        cards.SaveCard("b,2", -1);
        std::printf("first: saved\n");
    } catch (const EDirectorySyncError &error) {
        std::printf("first: %s\n", error.what());
    }
    std::printf("cards: %d\n", cards.Count());
    std::printf("second merged: %d\n", int(SavedMerged(cards, "c,3")));
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString registerFile = qEnvironmentVariable("CHIPNOTE_TEST_REGISTER");
    if (!registerFile.isEmpty())
        return SaveTwoCards(registerFile);
    TestCardRegister test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_cardregister.moc"
