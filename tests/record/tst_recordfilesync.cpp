#include "record/recorderrors.h"
#include "record/recordfilesync.h"
#include "savedmerged.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <tuple>

#include <sys/stat.h>

// Two runs (or another program) writing one data file: every save merges
// what the others wrote since this run last read or wrote the file.
class TestRecordFileSync : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void unchangedFileIsWrittenAsIs();
    void savedCardTakesItsPlace_data();
    void savedCardTakesItsPlace();
    void twoRunsAddingKeepBothCards();
    void fileReplacedByAnotherProgram();
    void twoRunsChangingOneFile_data();
    void twoRunsChangingOneFile();
    void disappearedFileIsWrittenFromTheStore();
    void fileCreatedMeanwhileIsMerged();
    void unreadableChangedFileChangesNothing();
    void leftoverCopiesGoAtOpen();
    void fileStillBeingWrittenIsWaitedFor();
    void fileThatNeverSettlesIsNotMerged();

private:
    // One running copy of the program: its store and what it last saw of the file.
    struct Run
    {
        RecordStore store{QLocale::c()};
        RecordFileSync file;
    };
    // Another program writing the file in place, as an editor does: it
    // truncates it, writes part of the new content, waits `seconds` with the
    // file still open, then writes the rest and closes it. Returns once the
    // first part is in the file.
    void StartWritingInPlace(QProcess &writer, int seconds);

    QString m_file;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestRecordFileSync::StartWritingInPlace(QProcess &writer, int seconds)
{
    writer.start("bash",
                 {"-c", R"(exec 3>"$0"; printf 'x,1\r\ny,' >&3; sleep "$1"; printf '2\r\n' >&3)",
                  m_file, QString::number(seconds)});
    QVERIFY(writer.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(ReadFileBytes(m_file), QByteArray("x,1\r\ny,"), 10'000);
}

void TestRecordFileSync::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_file = m_dir->filePath("chipnote.txt");
}

void TestRecordFileSync::unchangedFileIsWrittenAsIs()
{
    WriteFixture(m_file, "P,1\r\nQ,2\r\n");
    Run run;
    run.file.Open(run.store, m_file);
    run.store.Delete(0);
    QVERIFY(!SavedMerged(run.file, run.store, m_file, {"X,3"}));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("Q,2\r\nX,3\r\n"));
    QCOMPARE(run.file.Base(), (QList<RecordLine>{"Q,2", "X,3"}));
}

void TestRecordFileSync::savedCardTakesItsPlace_data()
{
    // The file "b", "d", "f", "h"; a card saved in place of one of them
    // (or as a new one) is written where it sorts, the edited one left out.
    QTest::addColumn<QByteArray>("replaced");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("new, first") << QByteArray() << QByteArray("a") << QByteArray("a b d f h");
    QTest::newRow("new, inside") << QByteArray() << QByteArray("e") << QByteArray("b d e f h");
    QTest::newRow("new, last") << QByteArray() << QByteArray("i") << QByteArray("b d f h i");
    QTest::newRow("edited, moves up")
        << QByteArray("f") << QByteArray("c") << QByteArray("b c d h");
    QTest::newRow("edited, moves down")
        << QByteArray("d") << QByteArray("g") << QByteArray("b f g h");
    QTest::newRow("edited, stays") << QByteArray("d") << QByteArray("e") << QByteArray("b e f h");
    QTest::newRow("edited, same card")
        << QByteArray("d") << QByteArray("D") << QByteArray("b D f h");
    QTest::newRow("edited first, to last")
        << QByteArray("b") << QByteArray("z") << QByteArray("d f h z");
    QTest::newRow("edited last, to first")
        << QByteArray("h") << QByteArray("a") << QByteArray("a b d f");
    // The stored card equal to the saved one stays; the edited one goes.
    QTest::newRow("edited into another card")
        << QByteArray("d") << QByteArray("F") << QByteArray("b f h");
}

void TestRecordFileSync::savedCardTakesItsPlace()
{
    QFETCH(QByteArray, replaced);
    QFETCH(QByteArray, saved);
    QFETCH(QByteArray, written);
    WriteFixture(m_file, "b\r\nd\r\nf\r\nh\r\n");
    Run run;
    run.file.Open(run.store, m_file);
    const int position = replaced.isEmpty() ? -1 : run.store.IndexOf(replaced);
    QVERIFY(replaced.isEmpty() || position >= 0);
    QVERIFY(!SavedMerged(run.file, run.store, m_file, {saved, position}));
    const QList<RecordLine> expected = written.split(' ');
    QCOMPARE(ReadFileBytes(m_file), expected.join("\r\n") + "\r\n");
    QCOMPARE(run.store.Lines(), expected);
    QCOMPARE(run.file.Base(), expected);
}

void TestRecordFileSync::twoRunsAddingKeepBothCards()
{
    WriteFixture(m_file, "P,1,1,1,1,1\r\nQ,2,2,2,2,2\r\n");
    Run b;
    b.file.Open(b.store, m_file);
    Run a;
    a.file.Open(a.store, m_file);
    QVERIFY(!SavedMerged(a.file, a.store, m_file, {"X,3,3,3,3,3"}));
    QVERIFY(SavedMerged(b.file, b.store, m_file, {"Y,4,4,4,4,4"}));
    const QByteArray all("P,1,1,1,1,1\r\nQ,2,2,2,2,2\r\nX,3,3,3,3,3\r\nY,4,4,4,4,4\r\n");
    QCOMPARE(ReadFileBytes(m_file), all);
    QCOMPARE(b.store.Count(), 4);

    // A in turn picks up B's card with its next save.
    QVERIFY(SavedMerged(a.file, a.store, m_file, {"Z,5"}));
    QCOMPARE(ReadFileBytes(m_file), all + "Z,5\r\n");
}

void TestRecordFileSync::fileReplacedByAnotherProgram()
{
    WriteFixture(m_file, "b,1\r\n");
    Run run;
    run.file.Open(run.store, m_file);
    // An editor writes a new file and renames it over the old one, same size.
    const QString other = m_dir->filePath("edited");
    WriteFixture(other, "a,1\r\n");
    QVERIFY(::rename(QFile::encodeName(other), QFile::encodeName(m_file)) == 0);
    QVERIFY(SavedMerged(run.file, run.store, m_file, {"c,3"}));
    // The editor removed "b" and added "a"; this run added "c".
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a,1\r\nc,3\r\n"));
    QCOMPARE(run.store.Lines(), (QList<RecordLine>{"a,1", "c,3"}));
}

void TestRecordFileSync::twoRunsChangingOneFile_data()
{
    // Each run deletes one card (or none) and saves one card; A saves first.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("aDeletes");
    QTest::addColumn<QByteArray>("aSaves");
    QTest::addColumn<QByteArray>("bDeletes");
    QTest::addColumn<QByteArray>("bSaves");
    QTest::addColumn<QByteArray>("merged");
    QTest::newRow("deletions on both sides")
        << QByteArray("p\r\nq\r\nr\r\ns\r\n") << QByteArray("p") << QByteArray("t")
        << QByteArray("q") << QByteArray("u") << QByteArray("r\r\ns\r\nt\r\nu\r\n");
    QTest::newRow("the same card edited on both sides keeps both")
        << QByteArray("anna,1111\r\nbela,2222\r\n") << QByteArray("anna,1111")
        << QByteArray("anna,1234") << QByteArray("anna,1111") << QByteArray("ANNA,9999")
        << QByteArray("anna,1234\r\nANNA,9999\r\nbela,2222\r\n");
    // B saves "b" unchanged: the user saved that card, so it stays.
    QTest::newRow("a saved card is kept although the other side deleted it")
        << QByteArray("a\r\nb\r\n") << QByteArray("b") << QByteArray("a") << QByteArray()
        << QByteArray("b") << QByteArray("a\r\nb\r\n");
}

void TestRecordFileSync::twoRunsChangingOneFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, aDeletes);
    QFETCH(QByteArray, aSaves);
    QFETCH(QByteArray, bDeletes);
    QFETCH(QByteArray, bSaves);
    QFETCH(QByteArray, merged);
    WriteFixture(m_file, file);
    Run a, b;
    a.file.Open(a.store, m_file);
    b.file.Open(b.store, m_file);
    for (auto [run, deleted, saved] : {std::tuple{&a, aDeletes, aSaves}, {&b, bDeletes, bSaves}}) {
        if (!deleted.isEmpty()) {
            QVERIFY(run->store.IndexOf(deleted) >= 0);
            run->store.Delete(run->store.IndexOf(deleted));
        }
        const bool mergedOnSave = SavedMerged(run->file, run->store, m_file, {saved});
        QCOMPARE(mergedOnSave, run == &b); // B finds A's save
    }
    QCOMPARE(ReadFileBytes(m_file), merged);
    QByteArray bHolds;
    for (const RecordLine &line : b.store.Lines())
        bHolds += line + "\r\n";
    QCOMPARE(bHolds, merged);
}

void TestRecordFileSync::disappearedFileIsWrittenFromTheStore()
{
    WriteFixture(m_file, "a\r\nb\r\n");
    Run run;
    run.file.Open(run.store, m_file);
    QVERIFY(QFile::remove(m_file));
    QVERIFY(!SavedMerged(run.file, run.store, m_file, {"c"}));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("a\r\nb\r\nc\r\n"));
}

void TestRecordFileSync::fileCreatedMeanwhileIsMerged()
{
    Run run;
    run.file.Open(run.store, m_file); // no file yet
    QCOMPARE(run.store.Count(), 0);
    WriteFixture(m_file, "other\r\n");
    QVERIFY(SavedMerged(run.file, run.store, m_file, {"mine"}));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("mine\r\nother\r\n"));
}

void TestRecordFileSync::unreadableChangedFileChangesNothing()
{
    WriteFixture(m_file, "a\r\n");
    Run run;
    run.file.Open(run.store, m_file);
    // Another program leaves a FIFO in its place: it is neither read nor
    // replaced.
    QVERIFY(QFile::remove(m_file));
    QCOMPARE(::mkfifo(QFile::encodeName(m_file).constData(), 0600), 0);
    QVERIFY_THROWS_EXCEPTION(EFCreateError, run.file.Save(run.store, m_file, CardChange{"b"}));
    QCOMPARE(run.store.Lines(), QList<RecordLine>{"a"});
    QCOMPARE(run.file.Base(), QList<RecordLine>{"a"});
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(m_file).constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList{"chipnote.txt"});
}

void TestRecordFileSync::leftoverCopiesGoAtOpen()
{
    WriteFixture(m_file, "a\r\n");
    WriteFixture(m_dir->filePath(".chipnote.txt.chipnote-save-Ab3xYz.part"), "a\r\nsecret\r\n");
    WriteFixture(m_file + ".Ab3xYz", "the user's own\r\n");
    Run run;
    run.file.Open(run.store, m_file);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"chipnote.txt", "chipnote.txt.Ab3xYz"}));
}

void TestRecordFileSync::fileStillBeingWrittenIsWaitedFor()
{
    WriteFixture(m_file, "a\r\n");
    Run run;
    run.file.Open(run.store, m_file);
    QProcess writer;
    StartWritingInPlace(writer, 1);
    // The save does not take the half-written file for the other side's
    // version (where "y," would be a card and "y,2" lost).
    QVERIFY(SavedMerged(run.file, run.store, m_file, {"b"}));
    QVERIFY(writer.waitForFinished());
    QCOMPARE(ReadFileBytes(m_file), QByteArray("b\r\nx,1\r\ny,2\r\n"));
    QCOMPARE(run.store.Lines(), (QList<RecordLine>{"b", "x,1", "y,2"}));
}

void TestRecordFileSync::fileThatNeverSettlesIsNotMerged()
{
    WriteFixture(m_file, "a\r\n");
    Run run;
    run.file.Open(run.store, m_file);
    QProcess writer;
    StartWritingInPlace(writer, 6); // longer than a save waits
    try {
        run.file.Save(run.store, m_file, CardChange{"b"});
        QFAIL("saved while another program was writing the file");
    } catch (const EFOpenError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), "Unable to open file \"" + m_file + "\"");
    }
    QCOMPARE(ReadFileBytes(m_file), QByteArray("x,1\r\ny,")); // nothing written
    QCOMPARE(run.store.Lines(), QList<RecordLine>{"a"});
    QVERIFY(writer.waitForFinished(20'000));
    // Once the other program is done, a retry merges its whole file.
    QVERIFY(SavedMerged(run.file, run.store, m_file, {"b"}));
    QCOMPARE(ReadFileBytes(m_file), QByteArray("b\r\nx,1\r\ny,2\r\n"));
}

QTEST_GUILESS_MAIN(TestRecordFileSync)
#include "tst_recordfilesync.moc"
