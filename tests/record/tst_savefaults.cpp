// The register under real faults and other writers: a failing step of a
// save, a failed write in place, a program that opens or replaces the file
// at the very moment of a read or a rename.
#include "record/cardhistory.h"
#include "record/cardregister.h"
#include "record/datafile.h"
#include "record/datasavefile.h"
#include "record/recorderrors.h"
#include "savedmerged.h"
#include "syscallfaults.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

QList<RecordLine> LinesOf(const QByteArray &bytes)
{
    QList<RecordLine> lines;
    for (const QByteArray &line : bytes.split('\n')) {
        if (!line.isEmpty())
            lines.append(line.chopped(1)); // without the CR
    }
    return lines;
}

// As another program saves: a new file renamed over the old one.
void ReplaceFile(const QString &fileName, const QByteArray &bytes)
{
    WriteFixture(fileName + ".other", bytes);
    QCOMPARE(::rename(QFile::encodeName(fileName + ".other").constData(),
                      QFile::encodeName(fileName).constData()),
             0);
}

const QByteArray Cards("a,1,1,1,1,1\r\nb,2,2,2,2,2\r\nc,3,3,3,3,3\r\nd,4,4,4,4,4\r\n");

} // namespace

Q_DECLARE_METATYPE(SyscallFault)

class TestSaveFaults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void writerOpeningWhileReadIsLetInAtOnce();
    void failedWriteInPlaceLeavesTheOldBytes_data();
    void failedWriteInPlaceLeavesTheOldBytes();
    void failingTruncationInPlaceLeavesNoStrayBytes_data();
    void failingTruncationInPlaceLeavesNoStrayBytes();
    void versionRenamedInAtTheLastMomentIsKept_data();
    void versionRenamedInAtTheLastMomentIsKept();
    void versionRenamedInBeforeWritingInPlaceIsKept();
    void versionRenamedInAtTheSwapIsPutBackAtOnce();
    void foreignFileRenamedInAtTheLastMomentIsNotTakenIn();
    void failedSaveIsRetriedWithoutLoss_data();
    void failedSaveIsRetriedWithoutLoss();
    void filesystemWithoutOwnersSaves();
    void filesystemWithoutUnnamedFilesSavesThroughAKnownCopy_data();
    void filesystemWithoutUnnamedFilesSavesThroughAKnownCopy();

private:
    QStringList Entries() const
    {
        return QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

void TestSaveFaults::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_file = m_dir->filePath("chipnote.txt");
}

void TestSaveFaults::cleanup()
{
    DisarmSyscallFault();
    BeforeNextRename(nullptr);
}

// A program that opens the register for writing while it is read under a
// lease (an editor saving in place) breaks the lease: the program lets the
// writer in at once instead of after the kernel's 45 s, and reads again
// once the writer is done. The writer changes the file in place between
// the read's first part and its end, and the read goes on only once the
// writer is done.
void TestSaveFaults::writerOpeningWhileReadIsLetInAtOnce()
{
    QByteArray bytes;
    while (bytes.size() < (16 << 20))
        bytes +=
            "card " + QByteArray::number(bytes.size()) + ",1234,5678,12345678,87654321,8936\r\n";
    WriteFixture(m_file, bytes);
    QByteArray edited = bytes;
    edited[0] = 'C';
    std::promise<qint64> letIn; // how long the writer's open waited, or -1
    std::future<qint64> waited = letIn.get_future();
    std::thread writer;
    const auto editInPlace = [&] {
        writer = std::thread([&] {
            QElapsedTimer opening;
            opening.start();
            const int fd = ::open(QFile::encodeName(m_file).constData(), O_WRONLY | O_CLOEXEC);
            const qint64 elapsed = opening.elapsed();
            const bool written = fd >= 0 && ::pwrite(fd, "C", 1, 0) == 1;
            if (fd >= 0)
                ::close(fd);
            letIn.set_value(written ? elapsed : -1);
        });
        waited.wait();
    };
    BeforeNextRead([&] { BeforeNextRead(editInPlace); }); // after the first part
    QCOMPARE(ReadFinalDataFile(m_file), edited);
    writer.join();
    const qint64 openMs = waited.get();
    QVERIFY(openMs >= 0);
    // Let in by the reader, not by the kernel giving up on it.
    QVERIFY2(openMs < 10'000, qPrintable(QString::number(openMs)));
}

void TestSaveFaults::failedWriteInPlaceLeavesTheOldBytes_data()
{
    QTest::addColumn<SyscallFault>("fault");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("nth");
    QTest::newRow("2nd write, EIO") << SyscallFault::Write << EIO << 2;
    QTest::newRow("2nd write, ENOSPC") << SyscallFault::Write << ENOSPC << 2;
    QTest::newRow("1st write, EIO") << SyscallFault::Write << EIO << 1;
    QTest::newRow("3rd and last write, EIO") << SyscallFault::Write << EIO << 3;
    QTest::newRow("fdatasync, EIO") << SyscallFault::Fdatasync << EIO << 1;
}

// A second hard link makes the save write in place; a failure part-way
// must not leave half a register.
void TestSaveFaults::failedWriteInPlaceLeavesTheOldBytes()
{
    QFETCH(SyscallFault, fault);
    QFETCH(int, error);
    QFETCH(int, nth);
    QByteArray old;
    QList<RecordLine> lines;
    for (int i = 0; i < 50'000; ++i) { // 2.4 MB: three writes of at most 1 MiB
        const QByteArray card =
            "card " + QByteArray::number(i) + ",1234,5678,12345678,87654321,8936";
        old += card + "\n";       // not as the program writes it: restored byte for byte
        lines.append(card + "0"); // another SIM number
    }
    WriteFixture(m_file, old);
    const QString link = m_dir->filePath("second link.txt");
    QCOMPARE(::link(QFile::encodeName(m_file).constData(), QFile::encodeName(link).constData()), 0);

    ArmSyscallFault(fault, error, nth);
    try {
        WriteDataFile(m_file, lines);
        QFAIL("saved in spite of the fault");
    } catch (const EWriteError &failure) {
        QVERIFY2(!failure.Detail().contains("old content"), qPrintable(failure.Detail()));
    }
    QVERIFY(SyscallFaultFired());
    QCOMPARE(ReadFileBytes(m_file), old);
    QCOMPARE(QFileInfo(m_file).size(), old.size());
    QCOMPARE(Entries(), (QStringList{"chipnote.txt", "second link.txt"}));

    // Once the disk takes writes again, the same save lands in both names.
    WriteDataFile(m_file, lines);
    QCOMPARE(LinesOf(ReadFileBytes(link)), lines);
}

void TestSaveFaults::failingTruncationInPlaceLeavesNoStrayBytes_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QList<RecordLine>>("lines");
    QTest::addColumn<bool>("saved"); // else the old bytes stay
    QTest::newRow("a card added") << QByteArray("a,1\r\nb,2\r\n")
                                  << QList<RecordLine>{"a,1", "b,2", "c,3,3,3,3,3"} << true;
    QTest::newRow("same length") << QByteArray("a,1\r\nb,2\r\n") << QList<RecordLine>{"a,1", "b,3"}
                                 << true;
    QTest::newRow("a card removed")
        << QByteArray("a,1\r\nb,2\r\nc,3,3,3,3,3\r\n") << QList<RecordLine>{"a,1", "b,2"} << false;
}

// Written in place (a second hard link) on a filesystem whose truncation
// keeps failing: a save that need not shorten the file lands, one that must
// fails with the old bytes back, and neither leaves bytes of the other.
void TestSaveFaults::failingTruncationInPlaceLeavesNoStrayBytes()
{
    QFETCH(QByteArray, old);
    QFETCH(QList<RecordLine>, lines);
    QFETCH(bool, saved);
    WriteFixture(m_file, old);
    const QString link = m_dir->filePath("second link.txt");
    QCOMPARE(::link(QFile::encodeName(m_file).constData(), QFile::encodeName(link).constData()), 0);

    ArmSyscallFault(SyscallFault::Ftruncate, EIO, 1, 1000);
    try {
        WriteDataFile(m_file, lines);
        QVERIFY(saved);
        QCOMPARE(LinesOf(ReadFileBytes(link)), lines);
    } catch (const EWriteError &failure) {
        QVERIFY2(!saved, qPrintable(failure.Detail()));
        QVERIFY2(!failure.Detail().contains("old content"), qPrintable(failure.Detail()));
        QCOMPARE(ReadFileBytes(m_file), old);
    }
    DisarmSyscallFault();
}

void TestSaveFaults::versionRenamedInAtTheLastMomentIsKept_data()
{
    QTest::addColumn<QByteArray>("other");    // what the other program puts in place
    QTest::addColumn<QByteArray>("expected"); // the register after the save
    QTest::newRow("adds a card")
        << Cards + "x,9,9,9,9,9\r\n"
        << QByteArray("a,1,1,1,1,1\r\nb,2,2,2,2,2\r\nc,3,3,3,3,3\r\nd,4,4,4,4,4\r\n"
                      "new,5,5,5,5,5\r\nx,9,9,9,9,9\r\n");
    QTest::newRow("deletes a card")
        << QByteArray("a,1,1,1,1,1\r\nc,3,3,3,3,3\r\nd,4,4,4,4,4\r\n")
        << QByteArray("a,1,1,1,1,1\r\nc,3,3,3,3,3\r\nd,4,4,4,4,4\r\nnew,5,5,5,5,5\r\n");
    QTest::newRow("edits a card, LF line ends")
        << QByteArray("a,1,1,1,1,1\nb,2,2,2,2,2\nc,3,3,3,3,7\nd,4,4,4,4,4\n")
        << QByteArray("a,1,1,1,1,1\r\nb,2,2,2,2,2\r\nc,3,3,3,3,7\r\nd,4,4,4,4,4\r\n"
                      "new,5,5,5,5,5\r\n");
}

// Between the last check and the rename, another program renames its own
// version over the register: the swap keeps that version, and the save
// merges it and puts the register in place again.
void TestSaveFaults::versionRenamedInAtTheLastMomentIsKept()
{
    QFETCH(QByteArray, other);
    QFETCH(QByteArray, expected);
    WriteFixture(m_file, Cards);
    CardRegister cards;
    cards.Open(m_file);
    BeforeNextRename([&] { ReplaceFile(m_file, other); });
    QVERIFY(SavedMerged(cards, "new,5,5,5,5,5"));
    QCOMPARE(ReadFileBytes(m_file), expected);
    QCOMPARE(cards.Store().Lines(), LinesOf(expected));
    QCOMPARE(Entries(), (QStringList{".chipnote.txt.history", "chipnote.txt"}));
    // The next save builds on it, merging nothing.
    QVERIFY(!SavedMerged(cards, "z,6,6,6,6,6"));
    QCOMPARE(ReadFileBytes(m_file), expected + "z,6,6,6,6,6\r\n");
}

// Another program renames its version in just before the save swaps files:
// its version is back at the name before the save goes on, so a program
// that reads the name then (an editor that writes later) finds its own
// cards, not ours without them. The save then merges it.
void TestSaveFaults::versionRenamedInAtTheSwapIsPutBackAtOnce()
{
    WriteFixture(m_file, Cards);
    CardRegister cards;
    cards.Open(m_file);
    const QByteArray editors = Cards + "x,9,9,9,9,9\r\n";
    QByteArray readAfterTheSwapBack;
    BeforeNextRename([&] {
        ReplaceFile(m_file, editors);
        BeforeNextRename([&] { // swapping back
            BeforeNextRename([&] { readAfterTheSwapBack = ReadFileBytes(m_file); });
        });
    });
    QVERIFY(SavedMerged(cards, "new,5,5,5,5,5"));
    QCOMPARE(readAfterTheSwapBack, editors);
    const QByteArray expected = Cards + "new,5,5,5,5,5\r\nx,9,9,9,9,9\r\n";
    QCOMPARE(ReadFileBytes(m_file), expected);
    QCOMPARE(cards.Store().Lines(), LinesOf(expected));
    QCOMPARE(Entries(), (QStringList{".chipnote.txt.history", "chipnote.txt"}));
}

// Written in place (a second hard link), between the last check and the
// open: the other program's version is not written over, but merged.
void TestSaveFaults::versionRenamedInBeforeWritingInPlaceIsKept()
{
    WriteFixture(m_file, Cards);
    const QString link = m_dir->filePath("second link.txt");
    QCOMPARE(::link(QFile::encodeName(m_file).constData(), QFile::encodeName(link).constData()), 0);
    CardRegister cards;
    cards.Open(m_file);
    BeforeNextOpenForWriting([&] { ReplaceFile(m_file, Cards + "x,9,9,9,9,9\r\n"); });
    QVERIFY(SavedMerged(cards, "new,5,5,5,5,5"));
    const QByteArray expected = Cards + "new,5,5,5,5,5\r\nx,9,9,9,9,9\r\n";
    QCOMPARE(ReadFileBytes(m_file), expected);
    QCOMPARE(cards.Store().Lines(), LinesOf(expected));
}

// What lands in the register's place at the moment of the rename and is
// not plainly a version of it (here a link to another file) is set aside
// as it is and never merged.
void TestSaveFaults::foreignFileRenamedInAtTheLastMomentIsNotTakenIn()
{
    WriteFixture(m_file, Cards);
    const QString other = m_dir->filePath("passwd");
    WriteFixture(other, "root,x,0,0,root,/root\r\n");
    CardRegister cards;
    cards.Open(m_file);
    BeforeNextRename([&] {
        const QString link = m_file + ".link";
        QVERIFY(QFile::link(other, link));
        QCOMPARE(
            ::rename(QFile::encodeName(link).constData(), QFile::encodeName(m_file).constData()),
            0);
    });
    cards.SaveCard("new,5,5,5,5,5", -1);
    const QByteArray expected = Cards + "new,5,5,5,5,5\r\n";
    QCOMPARE(ReadFileBytes(m_file), expected);
    QCOMPARE(cards.Store().Lines(), LinesOf(expected));
    QCOMPARE(ReadFileBytes(other), QByteArray("root,x,0,0,root,/root\r\n"));
    // The link stays beside it, under a conflict copy name, and is never merged.
    const QStringList left = Entries();
    QCOMPARE(left.size(), 4); // with the passwd file and the cards' history
    QVERIFY(!cards.MergeConflictCopies());
    QCOMPARE(ReadFileBytes(m_file), expected);
}

void TestSaveFaults::failedSaveIsRetriedWithoutLoss_data()
{
    QTest::addColumn<SyscallFault>("fault");
    QTest::addColumn<bool>("savedAnyway"); // the failing step comes after the rename
    QTest::newRow("reading the file to merge") << SyscallFault::Read << false;
    QTest::newRow("creating the copy") << SyscallFault::CreateCopy << false;
    QTest::newRow("a write") << SyscallFault::Write << false;
    QTest::newRow("fdatasync") << SyscallFault::Fdatasync << false;
    QTest::newRow("close") << SyscallFault::Close << false;
    QTest::newRow("rename") << SyscallFault::Rename << false;
    QTest::newRow("directory sync") << SyscallFault::SyncDirectory << true;
}

// Edit "b" to "bb" while another program has added "e"; one step fails with
// EIO. Before the rename nothing changed; after it, the card is saved. Saved
// again as the windows then stand, the register holds every card once.
void TestSaveFaults::failedSaveIsRetriedWithoutLoss()
{
    QFETCH(SyscallFault, fault);
    QFETCH(bool, savedAnyway);
    WriteFixture(m_file, Cards);
    CardRegister cards;
    cards.Open(m_file);
    const QByteArray other = Cards + "e,5,5,5,5,5\r\n";
    ReplaceFile(m_file, other);

    ArmSyscallFault(fault, EIO);
    try {
        cards.SaveCard("bb,2,2,2,2,2", cards.IndexOf("b,2,2,2,2,2"));
        QFAIL("saved in spite of the fault");
    } catch (const EDirectorySyncError &) {
        QVERIFY(savedAnyway);
    } catch (const RecordFileError &error) {
        QVERIFY2(!savedAnyway, error.what());
    }
    QVERIFY(SyscallFaultFired());
    const QList<RecordLine> before = LinesOf(Cards);
    const QList<RecordLine> after{"a,1,1,1,1,1", "bb,2,2,2,2,2", "c,3,3,3,3,3", "d,4,4,4,4,4",
                                  "e,5,5,5,5,5"};
    QCOMPARE(cards.Store().Lines(), savedAnyway ? after : before);
    if (savedAnyway)
        QCOMPARE(LinesOf(ReadFileBytes(m_file)), after);
    else
        QCOMPARE(ReadFileBytes(m_file), other);
    // The cards' history is written just before the register changes: not
    // for a save that failed before. Written ahead of a rename that failed,
    // it has the edited card's old version saved again, as it still is.
    const bool historyWritten = savedAnyway || fault == SyscallFault::Rename;
    const QStringList entries = historyWritten
                                    ? QStringList{".chipnote.txt.history", "chipnote.txt"}
                                    : QStringList{"chipnote.txt"};
    QCOMPARE(Entries(), entries);
    if (historyWritten) {
        QCOMPARE(ReadCardHistory(m_file).Latest("b,2,2,2,2,2"),
                 savedAnyway ? CardHistory::Event::Deleted : CardHistory::Event::Saved);
    }

    // Saved again: the edit of "b" where it failed, the saved card itself
    // where it was saved.
    const int replaced = cards.IndexOf(savedAnyway ? "bb,2,2,2,2,2" : "b,2,2,2,2,2");
    QVERIFY(replaced >= 0);
    cards.SaveCard("bb,2,2,2,2,2", replaced);
    QCOMPARE(cards.Store().Lines(), after);
    QCOMPARE(LinesOf(ReadFileBytes(m_file)), after);
}

// FAT or exFAT through FUSE cannot set an owner (ENOSYS); the new file has
// the old one's owner and group already, so that is no reason to refuse.
void TestSaveFaults::filesystemWithoutOwnersSaves()
{
    WriteFixture(m_file, Cards);
    ArmSyscallFault(SyscallFault::Chown, ENOSYS);
    QVERIFY(WriteDataFile(m_file, LinesOf(Cards + "e,5,5,5,5,5\r\n")));
    QVERIFY(SyscallFaultFired());
    QCOMPARE(ReadFileBytes(m_file), Cards + "e,5,5,5,5,5\r\n");
}

void TestSaveFaults::filesystemWithoutUnnamedFilesSavesThroughAKnownCopy_data()
{
    QTest::addColumn<QString>("written"); // the file saved
    QTest::addColumn<bool>("existed");
    QTest::newRow("the register") << "chipnote.txt" << true;
    QTest::newRow("a new history") << ".chipnote.txt.history" << false;
    QTest::newRow("the history written whole again") << ".chipnote.txt.history" << true;
}

// Where the filesystem has no unnamed files (O_TMPFILE: EOPNOTSUPP), the
// register and its history are each written as a hidden named copy that
// the leftover check knows, so a kill cannot leave one it would not take
// away; saved, nothing is left beside them.
void TestSaveFaults::filesystemWithoutUnnamedFilesSavesThroughAKnownCopy()
{
    QFETCH(QString, written);
    QFETCH(bool, existed);
    const bool history = written != "chipnote.txt";
    WriteFixture(m_file, Cards);
    CardHistory events;
    events.Record("a,1,1,1,1,1", CardHistory::Event::Saved);
    if (existed && history)
        SaveCardHistory(m_file, events);
    const QStringList before = Entries();
    QStringList atRename;
    BeforeNextRename([&] { atRename = Entries(); });
    ArmSyscallFault(SyscallFault::CreateCopy, EOPNOTSUPP, 1, 1000);
    events.Record("e,5,5,5,5,5", CardHistory::Event::Saved);
    if (history)
        SaveCardHistory(m_file, events);
    else
        QVERIFY(WriteDataFile(m_file, LinesOf(Cards + "e,5,5,5,5,5\r\n")));
    QVERIFY(SyscallFaultFired());
    DisarmSyscallFault();

    QStringList copies = atRename;
    for (const QString &name : before)
        copies.removeOne(name);
    QCOMPARE(copies.size(), 1);
    QVERIFY2(IsTemporaryCopyName(copies[0], written), qPrintable(copies[0]));
    QStringList after = before;
    if (!existed)
        after = QStringList{written, "chipnote.txt"};
    QCOMPARE(Entries(), after);
    if (history)
        QCOMPARE(ReadCardHistory(m_file).Latest("e,5,5,5,5,5"), CardHistory::Event::Saved);
    else
        QCOMPARE(ReadFileBytes(m_file), Cards + "e,5,5,5,5,5\r\n");
}

QTEST_GUILESS_MAIN(TestSaveFaults)
#include "tst_savefaults.moc"
