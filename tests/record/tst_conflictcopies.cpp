// Conflict copies that folder-syncing tools leave beside the register: their
// cards are merged in, and the copies go once the register is on disk.
#include "record/cardregister.h"
#include "record/conflictcopies.h"
#include "record/recorderrors.h"
#include "testfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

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

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QStringList Entries() const
    {
        return QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

void TestConflictCopies::init()
{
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
    QTest::newRow("Dropbox")            << "chipnote (Kovács Anna's conflicted copy 2026-12-15).txt"    << true;
    QTest::newRow("ownCloud")           << "chipnote_conflict-20261215-101500.txt"                      << true;
    QTest::newRow("Seafile")            << "chipnote (SFConflict anna@example.com 2026-12-15-10-15-00).txt" << true;
    QTest::newRow("the register")       << "chipnote.txt"                                               << false;
    QTest::newRow("a backup")           << "chipnote.txt.backup"                                        << false;
    QTest::newRow("a numbered copy")    << "chipnote (1).txt"                                           << false;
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
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{"a,1,,,,", "b,2,,,,", "c,3,,,,"}));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,,,,\r\nb,2,,,,\r\nc,3,,,,\r\n"));
    QCOMPARE(Entries(), (QStringList{"chipnote.txt", "chipnote.txt.backup"}));
}

void TestConflictCopies::savesAtNearlyTheSameTimeLoseNoCard()
{
    // Machines A and B start from the same register and each add cards.
    WriteFixture(m_file, "base,0,,,,\r\n");
    CardRegister a;
    a.Open(m_file);
    for (const char *card : {"a1,1,,,,", "a2,2,,,,"})
        a.SaveCard(m_file, card, -1);
    // The sync tool keeps B's version as the register and moves A's aside.
    QVERIFY(QFile::rename(m_file, path("chipnote (conflicted copy 2026-12-15 101500).txt")));
    WriteFixture(m_file, "b1,1,,,,\r\nb2,2,,,,\r\nbase,0,,,,\r\n");

    // A's next save: nothing of A's is taken for deleted elsewhere.
    const SavedCard saved = a.SaveCard(m_file, "a3,3,,,,", -1);
    QVERIFY(saved.merged);
    const QByteArray all(
        "a1,1,,,,\r\na2,2,,,,\r\na3,3,,,,\r\nb1,1,,,,\r\nb2,2,,,,\r\nbase,0,,,,\r\n");
    QCOMPARE(ReadFileBytes(m_file), all);
    QCOMPARE(Entries(), QStringList{"chipnote.txt"});
    // One more save changes nothing of that.
    a.SaveCard(m_file, "a4,4,,,,", -1);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a1,1,,,,\r\na2,2,,,,\r\na3,3,,,,\r\na4,4,,,,\r\nb1,"
                                               "1,,,,\r\nb2,2,,,,\r\nbase,0,,,,\r\n"));
}

void TestConflictCopies::copyStaysWhenTheSaveFails()
{
    WriteFixture(m_file, "a,1,,,,\r\n");
    CardRegister cards;
    cards.Open(m_file);
    const QString copy = path("chipnote.sync-conflict-20261215-101500-ABCDEF7.txt");
    WriteFixture(copy, "c,3,,,,\r\n");
    {
        const FileSizeLimit full(0);
        QVERIFY_THROWS_EXCEPTION(EWriteError, cards.SaveCard(m_file, "b,2,,,,", -1));
    }
    QCOMPARE(ReadFileBytes(copy), QByteArray("c,3,,,,\r\n"));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,,,,\r\n"));
    cards.SaveCard(m_file, "b,2,,,,", -1);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1,,,,\r\nb,2,,,,\r\nc,3,,,,\r\n"));
    QVERIFY(!QFile::exists(copy));
}

void TestConflictCopies::unreadableCopyStays()
{
    WriteFixture(m_file, "a,1\r\n");
    const QString copy = path("chipnote_conflict-20261215-101500.txt");
    QCOMPARE(::mkfifo(QFile::encodeName(copy).constData(), 0600), 0);
    CardRegister cards;
    cards.Open(m_file);
    cards.SaveCard(m_file, "b,2", -1);
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nb,2\r\n"));
    QVERIFY(QFileInfo(copy).exists());
}

QTEST_GUILESS_MAIN(TestConflictCopies)
#include "tst_conflictcopies.moc"
