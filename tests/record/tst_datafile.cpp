#include "record/datafile.h"
#include "record/recorderrors.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class TestDataFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void dataFileNameIsBesideExecutable();
    void existence();
    void readIsUnconverted();
    void newFileIsOwnerOnly();
    void existingFileKeepsMode();
    void symlinkStaysLink();
    void createFailureNamesFile();
    void failedWriteKeepsOldFile();
    void longLinesAreWrittenWhole();

private:
    QString path(const char *name) const { return m_dir->filePath(QString::fromLatin1(name)); }
    QStringList entries() const
    {
        return QDir(m_dir->path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestDataFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestDataFile::dataFileNameIsBesideExecutable()
{
    QDir::setCurrent(m_dir->path());
    QCOMPARE(DataFileName(), QCoreApplication::applicationDirPath() + "/chipnote.txt");
    QVERIFY(QFileInfo(DataFileName()).isAbsolute());
}

void TestDataFile::existence()
{
    QVERIFY(!DataFileExists(path("chipnote.txt")));
    QVERIFY(!DataFileExists(m_dir->path()));
    WriteFixture(path("chipnote.txt"), "");
    QVERIFY(DataFileExists(path("chipnote.txt")));
}

void TestDataFile::readIsUnconverted()
{
    const QByteArray bytes("\xef\xbb\xbf\x00\xff\r\n\n\r", 8);
    WriteFixture(path("chipnote.txt"), bytes);
    QCOMPARE(ReadDataFile(path("chipnote.txt")), bytes);
}

void TestDataFile::newFileIsOwnerOnly()
{
    const mode_t previous = umask(0);
    WriteDataFile(path("chipnote.txt"), {"a,1", "b,2"});
    umask(previous);
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), QByteArray("a,1\r\nb,2\r\n"));
    struct stat info;
    QCOMPARE(stat(QFile::encodeName(path("chipnote.txt")).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
}

void TestDataFile::existingFileKeepsMode()
{
    WriteFixture(path("chipnote.txt"), "old\r\n");
    QVERIFY(QFile::setPermissions(path("chipnote.txt"), QFileDevice::ReadOwner |
                                                            QFileDevice::WriteOwner |
                                                            QFileDevice::ReadGroup));
    WriteDataFile(path("chipnote.txt"), {"new"});
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), QByteArray("new\r\n"));
    struct stat info;
    QCOMPARE(stat(QFile::encodeName(path("chipnote.txt")).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
}

void TestDataFile::symlinkStaysLink()
{
    QVERIFY(QDir(m_dir->path()).mkdir("real"));
    WriteFixture(path("real/cards.txt"), "old\r\n");
    QVERIFY(QFile::link("real/cards.txt", path("chipnote.txt")));
    WriteDataFile(path("chipnote.txt"), {"new"});
    QVERIFY(QFileInfo(path("chipnote.txt")).isSymLink());
    QCOMPARE(ReadFileBytes(path("real/cards.txt")), QByteArray("new\r\n"));
    QCOMPARE(QDir(path("real")).entryList(QDir::Files | QDir::Hidden), QStringList{"cards.txt"});
}

void TestDataFile::createFailureNamesFile()
{
    const QString name = path("no-such-dir/chipnote.txt");
    try {
        WriteDataFile(name, {"a"});
        QFAIL("no error");
    } catch (const EFCreateError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), "Unable to create file \"" + name + "\"");
    }
}

void TestDataFile::failedWriteKeepsOldFile()
{
    // A file-size limit makes the write fail as a full disk would, also for root.
    const QByteArray old("kept,1\r\n");
    WriteFixture(path("chipnote.txt"), old);
    QList<RecordLine> lines;
    for (int i = 0; i < 10'000; ++i)
        lines.append(QByteArray::number(i) + ",pin,pin,puk,puk,sim");

    for (rlim_t limit : {rlim_t(0), rlim_t(4000), rlim_t(70'000)}) {
        bool failed = false;
        QString message;
        try {
            const FileSizeLimit small(limit);
            WriteDataFile(path("chipnote.txt"), lines);
        } catch (const EWriteError &error) {
            failed = true;
            message = QString::fromUtf8(error.what());
        }
        QVERIFY2(failed, qPrintable(QString("limit %1").arg(limit)));
        QCOMPARE(message, "Stream write error");
        QCOMPARE(ReadFileBytes(path("chipnote.txt")), old);
        QCOMPARE(entries(), QStringList{"chipnote.txt"});
    }
}

void TestDataFile::longLinesAreWrittenWhole()
{
    const QByteArray longLine(3 * 1024 * 1024 + 7, 'x');
    WriteDataFile(path("chipnote.txt"), {"a", longLine, "b"});
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), "a\r\n" + longLine + "\r\nb\r\n");
}

QTEST_GUILESS_MAIN(TestDataFile)
#include "tst_datafile.moc"
