// Conflict copies that folder-syncing tools leave beside the register: their
// cards are merged in, and the copies go once the register is on disk.
#include "record/cardregister.h"
#include "record/conflictcopies.h"
#include "record/recorderrors.h"
#include "savedmerged.h"
#include "testfiles.h"

#include <QDir>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Twenty lines with three commas each, where the cards in the tests using this have five. It
// serves both as the content of a copy and as the target of a link, so a merge of either would
// show up as extra cards.
QByteArray PasswdLike()
{
    QByteArray lines;
    for (int i = 0; i < 20; ++i)
        lines += "user" + QByteArray::number(i) + ":x:" + QByteArray::number(1000 + i) +
                 ":100:Name Surname,,,:/home/user:/bin/bash\n";
    return lines;
}

// Sets or clears the immutable flag: not even root may remove the file then.
bool SetImmutable(const QString &path, bool immutable)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The comma expression derives the new flags from those just read, so the file's other flags
    // survive the change. The chain stops at the first failure, and the result is then false. A
    // filesystem without these flags and a user without the right to set them both end that way.
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL,
                       ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0)
        ::close(fd);
    return done;
}

} // namespace

// Qt Test calls init() before each test function and each data row, so no test sees another's
// files. Most expectations compare whole files byte for byte, which also catches a wrong order, a
// doubled card or a changed line end.
class TestConflictCopies : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void names_data();
    void names();
    void copyFoundAtStartIsMergedAndRemoved();
    void savesAtNearlyTheSameTimeLoseNoCard();
    void copyStaysWhenTheSaveFails();
    void unreadableCopyStays();
    void onlyPlainRegistersAreMerged_data();
    void onlyPlainRegistersAreMerged();
    void copyOfAnotherUserIsNotMerged();
    void copyThatCannotBeReadIsLookedAtOnce();
    void copyThatCannotBeRemovedIsMergedOnce();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QStringList Entries() const
    {
        // Hidden is needed for names that begin with a dot, such as the history file, and System
        // for entries like FIFOs. QDir sorts by name by default, so the result can be compared
        // with a fixed list.
        return QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

void TestConflictCopies::init()
{
    // Assigning the new directory destroys the previous one together with its files.
    m_dir = std::make_unique<QTemporaryDir>();
    m_file = path("chipnote.txt");
}

void TestConflictCopies::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("conflict");
    // clang-format off
    QTest::newRow("Syncthing")          << "chipnote.sync-conflict-20261215-101500-ABCDEF7.txt"         << true;
    QTest::newRow("Nextcloud")          << "chipnote (conflicted copy 2026-12-15 101500).txt"           << true;
    // A name with a space, an apostrophe and a letter outside ASCII must still be recognised
    // between the stem and the extension.
    QTest::newRow("Dropbox")            << "chipnote (Kovács Anna's conflicted copy 2026-12-15).txt"    << true;
    QTest::newRow("ownCloud")           << "chipnote_conflict-20261215-101500.txt"                      << true;
    QTest::newRow("Seafile")            << "chipnote (SFConflict anna@example.com 2026-12-15-10-15-00).txt" << true;
    QTest::newRow("the register")       << "chipnote.txt"                                               << false;
    QTest::newRow("a backup")           << "chipnote.txt.backup"                                        << false;
    // Parentheses after the stem are not enough: a copy the user numbered must not be merged and
    // removed.
    QTest::newRow("a numbered copy")    << "chipnote (1).txt"                                           << false;
    // This row and the next differ from the first one only in the stem or the extension, so both
    // parts have to match the register's name.
    QTest::newRow("another file's")     << "sims.sync-conflict-20261215-101500-ABCDEF7.txt"             << false;
    QTest::newRow("other extension")    << "chipnote.sync-conflict-20261215-101500-ABCDEF7.csv"         << false;
    QTest::newRow("a save's own copy")  << ".chipnote.txt.chipnote-save-Ab3xYz.part"                         << false;
    // clang-format on
}

void TestConflictCopies::names()
{
    QFETCH(QString, name);
    QFETCH(bool, conflict);
    QCOMPARE(IsConflictCopyName(name, "chipnote.txt"), conflict);
}

void TestConflictCopies::copyFoundAtStartIsMergedAndRemoved()
{
    // The other machine's version lost: its card "c" is only in the copy.
    WriteFixture(m_file, "a,1,,,,\r\nb,2,,,,\r\n");
    WriteFixture(path("chipnote.sync-conflict-20261215-101500-ABCDEF7.txt"),
                 "a,1,,,,\r\nc,3,,,,\r\n");
    WriteFixture(path("chipnote.txt.backup"), "kept\r\n");
    CardRegister cards;
    cards.Open(m_file);
    // Open() alone has to do the merge, the save and the removal, as no card is saved here. The
    // card "a" is in both files and must appear once.
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1,,,,", "b,2,,,,", "c,3,,,,"}));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,,,,\r\nb,2,,,,\r\nc,3,,,,\r\n"));
    // The backup beside the register is no conflict copy and stays, while the copy is gone from
    // the list.
    QCOMPARE(Entries(),
             (QStringList{".chipnote.txt.history", "chipnote.txt", "chipnote.txt.backup"}));
}

void TestConflictCopies::savesAtNearlyTheSameTimeLoseNoCard()
{
    // Machines A and B start from the same register and each add cards.
    WriteFixture(m_file, "base,0,,,,\r\n");
    CardRegister a;
    a.SetHistoryWait(std::chrono::milliseconds(0)); // B's program keeps no history
    a.Open(m_file);
    for (const char *card : {"a1,1,,,,", "a2,2,,,,"})
        a.SaveCard(card, -1);
    // The sync tool keeps B's version as the register and moves A's aside.
    QVERIFY(QFile::rename(m_file, path("chipnote (conflicted copy 2026-12-15 101500).txt")));
    // The register now lacks a1 and a2, which A had saved. Seen against A's last known version
    // that looks like two deletions, and only the copy moved aside shows that they are not.
    WriteFixture(m_file, "b1,1,,,,\r\nb2,2,,,,\r\nbase,0,,,,\r\n");

    // A's next save: nothing of A's is taken for deleted elsewhere.
    QVERIFY(SavedMerged(a, "a3,3,,,,"));
    // A's three cards, B's two and the common one, each once and in sorted order, although "base"
    // was in both versions.
    const QByteArray all(
        "a1,1,,,,\r\na2,2,,,,\r\na3,3,,,,\r\nb1,1,,,,\r\nb2,2,,,,\r\nbase,0,,,,\r\n");
    QCOMPARE(ReadFileBytes(m_file), all);
    QCOMPARE(Entries(), (QStringList{".chipnote.txt.history", "chipnote.txt"}));
    // One more save changes nothing of that.
    a.SaveCard("a4,4,,,,", -1);
    // The new card lands between a3 and b1. A repeated merge or a late deletion would change the
    // other six lines.
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a1,1,,,,\r\na2,2,,,,\r\na3,3,,,,\r\na4,4,,,,\r\nb1,"
                                               "1,,,,\r\nb2,2,,,,\r\nbase,0,,,,\r\n"));
}

void TestConflictCopies::copyStaysWhenTheSaveFails()
{
    WriteFixture(m_file, "a,1,,,,\r\n");
    CardRegister cards;
    cards.Open(m_file);
    const QString copy = path("chipnote.sync-conflict-20261215-101500-ABCDEF7.txt");
    // Written after Open(), so the failing save below is the first to meet this copy.
    WriteFixture(copy, "c,3,,,,\r\n");
    {
        // The inner block ends the limit's lifetime, so that the second save can write again.
        const FileSizeLimit full(0);
        QVERIFY_THROWS_EXCEPTION(EWriteError, cards.SaveCard("b,2,,,,", -1));
    }
    // At this point "c" exists on disk only in the copy. Removing it before the register is
    // written would lose the card.
    QCOMPARE(ReadFileBytes(copy), QByteArray("c,3,,,,\r\n"));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,,,,\r\n"));
    // The retry brings in both its own card and the copy's, and "b" must not be doubled by the
    // failed attempt.
    cards.SaveCard("b,2,,,,", -1);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,,,,\r\nb,2,,,,\r\nc,3,,,,\r\n"));
    QVERIFY(!QFile::exists(copy));
}

void TestConflictCopies::unreadableCopyStays()
{
    WriteFixture(m_file, "a,1\r\n");
    const QString copy = path("chipnote_conflict-20261215-101500.txt");
    // A FIFO has no content to read, and a plain blocking open for reading would wait for a writer
    // and hang the test.
    QCOMPARE(::mkfifo(QFile::encodeName(copy).constData(), 0600), 0);
    CardRegister cards;
    cards.Open(m_file);
    cards.SaveCard("b,2", -1);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nb,2\r\n"));
    QVERIFY(QFileInfo(copy).exists());
}

void TestConflictCopies::onlyPlainRegistersAreMerged_data()
{
    QTest::addColumn<QByteArray>("copy");
    QByteArray random(4096, Qt::Uninitialized);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator generator(20261216);
    for (char &byte : random)
        byte = char(generator.bounded(256));
    QTest::newRow("4 KiB of random bytes") << random;
    QTest::newRow("a passwd-like file") << PasswdLike();
    // The length is given because the constructor would otherwise stop at the NUL. Each line is 13
    // bytes, 26 together. The first line is a well-formed card, so this row also checks that one
    // bad line keeps the whole copy out.
    QTest::newRow("cards with a NUL byte") << QByteArray("x,1,2,3,4,5\r\ny,1,2,\0,4,5\r\n", 26);
    // The register's line has five commas, these have two and seven.
    QTest::newRow("lines of other widths") << QByteArray("x,1,2\r\ny,1,2,3,4,5,6,7\r\n");
}

// What is plainly not a version of the register stays where it is and
// never reaches it.
void TestConflictCopies::onlyPlainRegistersAreMerged()
{
    QFETCH(QByteArray, copy);
    const QByteArray cards("a,1,2,3,4,5\r\n");
    WriteFixture(m_file, cards);
    const QString copyPath = path("chipnote.sync-conflict-20261215-101500-ABCDEF7.txt");
    WriteFixture(copyPath, copy);
    CardRegister register_;
    register_.Open(m_file);
    // Open() has already had its chance at the copy, this is the second and the save below the
    // third. None may take a card from it.
    QVERIFY(!register_.MergeConflictCopies());
    QCOMPARE(register_.Count(), 1);
    register_.SaveCard("b,1,2,3,4,5", -1);
    QCOMPARE(ReadFileBytes(m_file), cards + "b,1,2,3,4,5\r\n");
    QCOMPARE(ReadFileBytes(copyPath), copy);

    // A link named like a copy is not followed, and stays.
    const QString other = path("passwd");
    WriteFixture(other, PasswdLike());
    const QString link = path("chipnote (conflicted copy 2026-12-15 101500).txt");
    QVERIFY(QFile::link(other, link));
    QVERIFY(!register_.MergeConflictCopies());
    register_.SaveCard("c,1,2,3,4,5", -1);
    // Only a, b and c count: none of the twenty lines behind the link got in.
    QCOMPARE(register_.Count(), 3);
    QCOMPARE(QFileInfo(link).symLinkTarget(), other);
    QCOMPARE(ReadFileBytes(other), PasswdLike());
}

void TestConflictCopies::copyOfAnotherUserIsNotMerged()
{
    if (!RunningAsRoot())
        QSKIP("needs root: gives the copy to another user");
    WriteFixture(m_file, "a,1,2,3,4,5\r\n");
    const QString copy = path("chipnote_conflict-20261215-101500.txt");
    // The line has the same shape as the register's own, so the owner is the only reason left to
    // refuse it.
    WriteFixture(copy, "intruder,1,2,3,4,5\r\n");
    QCOMPARE(::chown(QFile::encodeName(copy).constData(), 65534, 65534), 0);
    CardRegister cards;
    cards.Open(m_file);
    cards.SaveCard("b,1,2,3,4,5", -1);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,2,3,4,5\r\nb,1,2,3,4,5\r\n"));
    QVERIFY(QFile::exists(copy));
}

// A copy too large to read is named once and then left alone: the idle
// program does not save again and again for it.
void TestConflictCopies::copyThatCannotBeReadIsLookedAtOnce()
{
    WriteFixture(m_file, "a,1,2,3,4,5\r\n");
    const QString copy = path("chipnote.sync-conflict-20261215-101500-ABCDEF7.txt");
    WriteFixture(copy, {});
    // Growing the file by resize gives it the full size without writing that much data.
    QVERIFY(QFile::resize(copy, MaximumDataFileSize)); // sparse
    CardRegister cards;
    cards.Open(m_file);
    // Taken after Open(), so a save made by any of the three rounds would show as a different
    // identity.
    const FileIdentity saved = IdentityOf(m_file);
    for (int round = 0; round < 3; ++round)
        QVERIFY(!cards.MergeConflictCopies());
    QCOMPARE(IdentityOf(m_file), saved);
    QVERIFY(QFile::exists(copy));
}

// A copy that cannot be removed is merged once: a card of it that the user
// then deletes stays deleted.
void TestConflictCopies::copyThatCannotBeRemovedIsMergedOnce()
{
    WriteFixture(m_file, "a,1,2,3,4,5\r\n");
    const QString copy = path("chipnote (conflicted copy 2026-12-15 101500).txt");
    WriteFixture(copy, "c,1,2,3,4,5\r\n");
    // The skip comes before the guard is set up, as there is no flag to clear when setting it
    // failed.
    if (!SetImmutable(copy, true))
        QSKIP("the filesystem or this user cannot make a file immutable");
    // A failing QCOMPARE returns from the test early, and the guard clears the flag then too.
    // Otherwise the temporary directory could not delete the file.
    const auto mutableAgain = qScopeGuard([&] { SetImmutable(copy, false); });
    CardRegister cards;
    cards.Open(m_file);
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1,2,3,4,5", "c,1,2,3,4,5"}));
    QVERIFY(QFile::exists(copy));
    // The copy still holds "c" on disk. If it were read as new again, the next merge would bring
    // the deleted card back.
    cards.Delete(cards.IndexOf("c,1,2,3,4,5"));
    const FileIdentity saved = IdentityOf(m_file);
    QVERIFY(!cards.MergeConflictCopies());
    QCOMPARE(IdentityOf(m_file), saved);
    // A real save must not revive "c" either, so the result is a and b only.
    cards.SaveCard("b,1,2,3,4,5", -1);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,2,3,4,5\r\nb,1,2,3,4,5\r\n"));
}

// The class with Q_OBJECT is defined in this .cpp, so its generated .moc has to be included here,
// after the definition.
QTEST_GUILESS_MAIN(TestConflictCopies)
#include "tst_conflictcopies.moc"
