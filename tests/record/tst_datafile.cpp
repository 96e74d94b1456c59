/*
 * Tests reading and replacing the data file with real files in a temporary directory.
 * WriteDataFile writes the lines to a copy and puts it in the old file's place, and the tests make
 * the stages of that fail one by one. Write errors come from a file-size limit in this process;
 * failures at sync, close and rename need a child process, run under strace or with a preloaded
 * library. The child is this same executable: main looks at the environment first and does the one
 * job asked for instead of running the tests. After a failed save the old bytes must still be in
 * place.
 */
#include "record/datafile.h"
#include "record/recorderrors.h"
#include "savechild.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/xattr.h>
#include <unistd.h>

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
    void largeFileIsReplacedAndLetGo();
    void failedFinalWriteKeepsOldFile();
    void failedSyncOrCloseKeepsOldFile_data();
    void failedSyncOrCloseKeepsOldFile();
    void copyLeftByKillAtRenameIsRemoved();
    void copyHasNoNameWhileItIsWritten();
    void leftoverRemovalSparesOtherFiles();
    void ownerAndModeAreKept_data();
    void ownerAndModeAreKept();
    void extendedAttributesAndAclAreKept();
    void identityFollowsReplacement();
    void dataFileNameFollowsMovedDirectory();
    void onlyRegularFilesAreRead();

private:
    QString path(const char *name) const { return m_dir->filePath(QString::fromLatin1(name)); }
    // Lists directories and hidden names too, so a copy left behind by a save shows up as an extra
    // entry.
    QStringList entries() const
    {
        return QDir(m_dir->path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Runs this test executable as a child that saves `file` (see main), with
    // `wrapper` (a command and its arguments) in front and `environment` added.
    // *detail, when given, receives what the child's error says failed.
    static QString SaveInChild(const QString &file, QStringList wrapper = {},
                               const QStringList &environment = {}, QString *detail = nullptr);
    static QList<RecordLine> ManyLines();
    // The close-failing library as LD_PRELOAD can name it.
    static QString FailClosePreload();

    std::unique_ptr<QTemporaryDir> m_dir;
};

// About 259 kB when written: 38,890 bytes of numbers, 20 bytes of text per line and 2 for each
// line end. That is more than the partial limits used below, so those saves stop midway.
QList<RecordLine> TestDataFile::ManyLines()
{
    QList<RecordLine> lines;
    for (int i = 0; i < 10'000; ++i)
        lines.append(QByteArray::number(i) + ",pin,pin,puk,puk,sim");
    return lines;
}

// The file name travels in an environment variable, which leaves the command line to the wrapper.
// The result is what the child printed, "saved" or its error.
QString TestDataFile::SaveInChild(const QString &file, QStringList wrapper,
                                  const QStringList &environment, QString *detail)
{
    return RunSelfAsChild(wrapper, QStringList(environment) << "CHIPNOTE_TEST_SAVE=" + file,
                          detail);
}

QString TestDataFile::FailClosePreload()
{
    // The loader splits LD_PRELOAD at spaces and colons, and the build
    // directory may hold either: then a link in a plain temporary path.
    const QString library = QStringLiteral(CHIPNOTE_FAILCLOSE);
    if (!library.contains(' ') && !library.contains(':'))
        return library;
    // Static, so the directory lasts until the process ends and a child started later can still
    // load through the link.
    static QTemporaryDir plain(QStringLiteral("/tmp/chipnote-preload-XXXXXX"));
    const QString link = plain.filePath(QStringLiteral("failclose.so"));
    // Calls after the first find the link and use it again.
    if (plain.isValid() && !QFileInfo::exists(link))
        QFile::link(library, link);
    return link;
}

void TestDataFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestDataFile::dataFileNameIsBesideExecutable()
{
    // The working directory is moved elsewhere first, so a name built from it would not match the
    // executable's directory.
    QDir::setCurrent(m_dir->path());
    QCOMPARE(DataFileName(), QCoreApplication::applicationDirPath() + "/chipnote.txt");
    QVERIFY(QFileInfo(DataFileName()).isAbsolute());
}

void TestDataFile::existence()
{
    QVERIFY(!DataFileExists(path("chipnote.txt")));
    // A directory exists but is no data file; an empty regular file, below, is one.
    QVERIFY(!DataFileExists(m_dir->path()));
    WriteFixture(path("chipnote.txt"), "");
    QVERIFY(DataFileExists(path("chipnote.txt")));
}

void TestDataFile::readIsUnconverted()
{
    // Eight bytes: a byte order mark, a NUL, 0xFF, a CR LF and a lone LF. Text-mode reading or
    // decoding would change at least one of them.
    const QByteArray bytes("\xef\xbb\xbf\x00\xff\r\n\n\r", 8);
    WriteFixture(path("chipnote.txt"), bytes);
    QCOMPARE(ReadDataFile(path("chipnote.txt")), bytes);
}

void TestDataFile::newFileIsOwnerOnly()
{
    // With the umask cleared nothing else takes permissions away, so the 0600 found below must
    // come from the save itself. The old mask returns before the first check that could leave the
    // function.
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
    // Mode 0640 differs from the 0600 that a new file gets, so a save that forgot to carry the
    // mode over would be seen.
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
    // The target is relative and is resolved from the link's directory, not from the working
    // directory.
    QVERIFY(QFile::link("real/cards.txt", path("chipnote.txt")));
    WriteDataFile(path("chipnote.txt"), {"new"});
    QVERIFY(QFileInfo(path("chipnote.txt")).isSymLink());
    QCOMPARE(ReadFileBytes(path("real/cards.txt")), QByteArray("new\r\n"));
    // The directory of the real file holds nothing else, so no copy stays behind there either.
    QCOMPARE(QDir(path("real")).entryList(QDir::Files | QDir::Hidden), QStringList{"cards.txt"});
}

void TestDataFile::createFailureNamesFile()
{
    const QString name = path("no-such-dir/chipnote.txt");
    try {
        WriteDataFile(name, {"a"});
        // Reached only if nothing was thrown; QFAIL then leaves the test.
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

    // 0 fails at the first byte, 4000 and 70,000 after part of the content has been written.
    // Whatever the stage, the old file must stay whole.
    for (rlim_t limit : {rlim_t(0), rlim_t(4000), rlim_t(70'000)}) {
        bool failed = false;
        QString message;
        try {
            // Declared inside the try block, so unwinding lifts the limit before the handler and
            // the checks run.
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
    // Three mebibytes and 7 bytes: longer than a usual buffer and not a round multiple of one. The
    // short lines around it show that the order holds when the sizes change.
    const QByteArray longLine(3 * 1024 * 1024 + 7, 'x');
    WriteDataFile(path("chipnote.txt"), {"a", longLine, "b"});
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), "a\r\n" + longLine + "\r\nb\r\n");
}

// Whether this process still holds a file descriptor of the file.
static bool HoldsOpen(const struct stat &file)
{
    // Each entry is a link to what a descriptor has open, and stat follows it even if the file has
    // lost its name.
    const QDir descriptors("/proc/self/fd");
    for (const QString &name : descriptors.entryList(QDir::Files | QDir::System)) {
        struct stat info;
        // Device and inode are compared, not names: after the replacement the old name belongs to
        // the new file.
        if (::stat(QFile::encodeName(descriptors.filePath(name)).constData(), &info) == 0 &&
            info.st_dev == file.st_dev && info.st_ino == file.st_ino)
            return true;
    }
    return false;
}

void TestDataFile::largeFileIsReplacedAndLetGo()
{
    // A replaced file this large is let go on a thread of its own, and the
    // new one is written back in steps as it is written.
    WriteFixture(path("chipnote.txt"), QByteArray(9 << 20, 'o') + "\r\n");
    // Recorded before the save, as this is the only way to recognise the old file once its name is
    // taken over.
    struct stat old;
    QCOMPARE(::stat(QFile::encodeName(path("chipnote.txt")).constData(), &old), 0);
    QList<RecordLine> lines;
    QByteArray expected;
    for (int i = 0; i < 300; ++i) {
        // Each line is a run of one letter plus its number, so a lost, repeated or swapped block
        // would change the result. The 300 lines make about 21 MB.
        lines.append(QByteArray(70'000, char('a' + i % 26)) + QByteArray::number(i));
        expected += lines.last() + "\r\n";
    }
    WriteDataFile(path("chipnote.txt"), lines);
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), expected);
    // The save may return before the old file is closed, so this waits up to ten seconds instead
    // of checking once.
    QTRY_VERIFY_WITH_TIMEOUT(!HoldsOpen(old), 10'000);
    QCOMPARE(entries(), QStringList{"chipnote.txt"});
}

void TestDataFile::failedFinalWriteKeepsOldFile()
{
    // One byte short: only the last write of the save's buffer fails.
    const QList<RecordLine> lines = ManyLines();
    // The exact size of the file to be written, counting two bytes of line end for each line.
    qint64 size = 0;
    for (const RecordLine &line : lines)
        size += line.size() + 2;
    const QByteArray old("kept,1\r\n");
    WriteFixture(path("chipnote.txt"), old);
    {
        const FileSizeLimit limit{rlim_t(size - 1)};
        QVERIFY_THROWS_EXCEPTION(EWriteError, WriteDataFile(path("chipnote.txt"), lines));
    }
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), old);
    QCOMPARE(entries(), QStringList{"chipnote.txt"});
    {
        // With exactly the needed size the same save succeeds, which proves that the failure above
        // came from the one missing byte.
        const FileSizeLimit limit{rlim_t(size)};
        WriteDataFile(path("chipnote.txt"), lines);
    }
    QCOMPARE(QFileInfo(path("chipnote.txt")).size(), size);
}

void TestDataFile::failedSyncOrCloseKeepsOldFile_data()
{
    QTest::addColumn<QStringList>("wrapper");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("detail");
    const QString eio = QString::fromLocal8Bit(std::strerror(EIO));
    const QString strace = QStandardPaths::findExecutable("strace");
    // Skipping here drops both rows, also the one for close, which does not use strace.
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    // The call is made to fail without being carried out on the disk. Both sync calls are named in
    // the rule, but the expected detail shows that the save uses fdatasync; -f makes strace follow
    // threads and children as well.
    QTest::newRow("fdatasync fails with EIO")
        << QStringList{strace, "-f",
                       "-o",   "/dev/null",
                       "-e",   "trace=fdatasync,fsync",
                       "-e",   "inject=fdatasync,fsync:error=EIO"}
        // LeakSanitizer cannot run under a tracer.
        << QStringList{"ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0"}
        << "fdatasync: " + eio;
    // AddressSanitizer stops a program when another library is loaded before its runtime, as a
    // preloaded one is, so that check is turned off. Options already set are kept in front.
    QTest::newRow("close fails with EIO")
        << QStringList()
        << QStringList{"LD_PRELOAD=" + FailClosePreload(),
                       "ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") +
                           ":verify_asan_link_order=0"}
        << "close: " + eio;
}

void TestDataFile::failedSyncOrCloseKeepsOldFile()
{
    QFETCH(QStringList, wrapper);
    QFETCH(QStringList, environment);
    QFETCH(QString, detail);
    const QByteArray old("kept,1\r\n");
    WriteFixture(path("chipnote.txt"), old);
    QString failed;
    // The user's message is the same for both faults; only the detail tells which call failed.
    QCOMPARE(SaveInChild(path("chipnote.txt"), wrapper, environment, &failed),
             "error: Stream write error");
    QCOMPARE(failed, detail);
    // An error this late comes after the whole content was written, so this shows that the
    // replacement waits for both sync and close to succeed.
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), old);
    QCOMPARE(entries(), QStringList{"chipnote.txt"});
    // Without the fault the same child saves.
    QCOMPARE(SaveInChild(path("chipnote.txt")), "saved");
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), QByteArray("new,1\r\n"));
}

void TestDataFile::copyLeftByKillAtRenameIsRemoved()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    const QByteArray old("kept,1\r\n");
    WriteFixture(path("chipnote.txt"), old);
    // The signal arrives at the rename, after the copy is complete and has a name. SIGKILL cannot
    // be caught, so the process has no chance to clean up after itself.
    const QString result =
        SaveInChild(path("chipnote.txt"), {strace, "-f", "-o", "/dev/null", "-e", "trace=rename",
                                           "-e", "inject=rename:signal=SIGKILL"});
    // Had the child finished its save, the rule would not have taken effect and the rest would
    // prove nothing.
    QVERIFY2(!result.contains("saved"), qPrintable(result));
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), old);
    const QStringList left = entries();
    QCOMPARE(left.size(), 2); // the file and a complete copy of the new content
    // Removing such copies is a separate step from saving: given the data file's name, it finds
    // those that belong to it.
    RemoveLeftoverCopies(path("chipnote.txt"));
    QCOMPARE(entries(), QStringList{"chipnote.txt"});
}

void TestDataFile::copyHasNoNameWhileItIsWritten()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    WriteFixture(path("chipnote.txt"), "kept,1\r\n");
    // The save is held for two seconds at its sync, with the whole content
    // written: what a sync tool scanning the folder then would see.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CHIPNOTE_TEST_SAVE", path("chipnote.txt"));
    // LeakSanitizer does not work in a traced process and would make the child fail on exit.
    environment.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0");
    child.setProcessEnvironment(environment);
    // The delay is in microseconds, so 2000000 is the two seconds. The test starts the child
    // itself because it has to look at the folder while the save is still running.
    child.start(strace,
                {"-f", "-o", "/dev/null", "-e", "trace=fdatasync", "-e",
                 "inject=fdatasync:delay_enter=2000000", QCoreApplication::applicationFilePath()});
    QVERIFY(child.waitForStarted());
    // One second of waiting is meant to land inside the two-second pause, after the child has
    // started and written its content.
    QTest::qWait(1000);
    // Only the data file is listed although the copy's bytes are already written: the copy gets a
    // name just before it replaces the file.
    QCOMPARE(entries(), QStringList{"chipnote.txt"});
    QVERIFY(child.waitForFinished(20'000));
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), "saved");
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), QByteArray("new,1\r\n"));
    QCOMPARE(entries(), QStringList{"chipnote.txt"});
}

void TestDataFile::leftoverRemovalSparesOtherFiles()
{
    WriteFixture(path("chipnote.txt"), "a\r\n");
    // The user's own files, some of them in the name pattern of earlier versions.
    for (const char *name :
         {"chipnote.txt.bak", "chipnote.txt.ab-cde", "chipnote.txt.abcdefg", "other.txt.abcdef",
          "chipnote.txt.linked", "chipnote.txt.backup", "chipnote.txt.BACKUP",
          "chipnote.txt.241215", "chipnote.txt.orig01", ".chipnote.txt.chipnote-save-abcdefg.part",
          ".other.txt.chipnote-save-abcdef.part"})
        WriteFixture(path(name), "kept\r\n");
    // A directory whose name fits the pattern exactly; only regular files may be removed.
    QVERIFY(QDir(m_dir->path()).mkdir(".chipnote.txt.chipnote-save-Dir123.part"));
    // A second link: somebody else's file that merely shares the name pattern.
    QCOMPARE(::link(QFile::encodeName(path("chipnote.txt.linked")).constData(),
                    QFile::encodeName(path(".chipnote.txt.chipnote-save-Lnk456.part")).constData()),
             0);
    // The one true leftover: a regular file with a single link and six characters between the last
    // hyphen and ".part". The name ending in abcdefg above has seven and is spared.
    WriteFixture(path(".chipnote.txt.chipnote-save-Gone78.part"), "secret\r\n");
    const QStringList before = entries();
    RemoveLeftoverCopies(path("chipnote.txt"));
    // The expected list is the one from before less a single name, so the removal of another file
    // fails the test as well.
    QStringList expected = before;
    expected.removeOne(".chipnote.txt.chipnote-save-Gone78.part");
    QCOMPARE(entries(), expected);
}

void TestDataFile::ownerAndModeAreKept_data()
{
    QTest::addColumn<uint>("mode");
    QTest::newRow("0400") << 0400u;
    QTest::newRow("0640") << 0640u;
    QTest::newRow("0604") << 0604u;
    QTest::newRow("0000") << 0000u;
    // Includes the set-user-ID bit, which a change of owner clears. A save that sets the mode
    // first and the owner afterwards would lose it.
    QTest::newRow("4600") << 04600u;
}

// Root saves a user's file whatever its mode, and it stays the user's. Any
// other user keeps his own file's mode, and a file he may not write is not
// saved.
void TestDataFile::ownerAndModeAreKept()
{
    QFETCH(uint, mode);
    const QByteArray name = QFile::encodeName(path("chipnote.txt"));
    WriteFixture(path("chipnote.txt"), "old\r\n");
    const bool root = ::geteuid() == 0;
    // Root saves a user's file: it stays the user's.
    const uid_t owner = root ? 4321 : ::geteuid();
    const gid_t group = root ? 4322 : ::getegid();
    QCOMPARE(::chown(name.constData(), owner, group), 0);
    // Set after the owner, since chown would clear the set-user-ID bit again.
    QCOMPARE(::chmod(name.constData(), mode_t(mode)), 0);
    // For an ordinary user the owner's write bit decides: 0640, 0604 and 04600 are saved, 0400 and
    // 0000 are refused.
    const bool writable = root || (mode & S_IWUSR);
    QByteArray expected("new\r\n");
    if (writable) {
        WriteDataFile(path("chipnote.txt"), {"new"});
    } else {
        QVERIFY_THROWS_EXCEPTION(EFCreateError, WriteDataFile(path("chipnote.txt"), {"new"}));
        expected = "old\r\n";
    }
    struct stat info;
    QCOMPARE(::stat(name.constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(mode));
    QCOMPARE(info.st_uid, owner);
    QCOMPARE(info.st_gid, group);
    // Makes the file readable again, as the mode 0000 would otherwise stop an ordinary user from
    // checking the content.
    QCOMPARE(::chmod(name.constData(), 0600), 0);
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), expected);
    QCOMPARE(entries(), QStringList{"chipnote.txt"});
}

void TestDataFile::extendedAttributesAndAclAreKept()
{
    const QByteArray name = QFile::encodeName(path("chipnote.txt"));
    WriteFixture(path("chipnote.txt"), "old\r\n");
    // Some filesystems have no user attributes, and then there is nothing to keep.
    if (::setxattr(name.constData(), "user.chipnote", "kept", 4, 0) != 0)
        QSKIP("extended attributes are not supported here");
    // An access ACL granting user 4321 read access.
    const QByteArray acl =
        AclAttribute({{0x01, 6}, {0x02, 4, 4321}, {0x04, 4}, {0x10, 4}, {0x20, 0}});
    // The ACL can be refused even where user attributes work. The test then goes on and checks the
    // user attribute alone.
    const bool aclSet = ::setxattr(name.constData(), "system.posix_acl_access", acl.constData(),
                                   acl.size(), 0) == 0;
    WriteDataFile(path("chipnote.txt"), {"new"});
    char value[256];
    const ssize_t size = ::getxattr(name.constData(), "user.chipnote", value, sizeof value);
    // getxattr gives -1 when the attribute is missing. Raising that to 0 yields an empty array, so
    // the comparison fails plainly instead of using a negative length.
    QCOMPARE(QByteArray(value, int(qMax<ssize_t>(size, 0))), QByteArray("kept"));
    if (aclSet) {
        const ssize_t aclSize =
            ::getxattr(name.constData(), "system.posix_acl_access", value, sizeof value);
        QCOMPARE(QByteArray(value, int(qMax<ssize_t>(aclSize, 0))), acl);
    }
}

void TestDataFile::identityFollowsReplacement()
{
    FileIdentity written;
    WriteDataFile(path("chipnote.txt"), {"a"}, &written);
    QVERIFY(written.exists);
    // The identity handed back by the save has to match a later look at the path; otherwise the
    // program would take its own save for a change made by someone else.
    QVERIFY(IdentityOf(path("chipnote.txt")) == written);
    FileIdentity read;
    ReadDataFile(path("chipnote.txt"), &read);
    QVERIFY(read == written);
    WriteFixture(path("chipnote.txt"), "a\r\n"); // same bytes, new file
    // Equal content is not enough for equal identity, so a replacement by another program is
    // noticed even if the bytes are the same.
    QVERIFY(!(IdentityOf(path("chipnote.txt")) == written));
    QVERIFY(!IdentityOf(path("missing")).exists);
    // A directory counts as not existing, just like a missing name.
    QVERIFY(!IdentityOf(m_dir->path()).exists);
}

void TestDataFile::dataFileNameFollowsMovedDirectory()
{
    QVERIFY(QDir(m_dir->path()).mkdir("before"));
    const QString copy = path("before/chipnote-child");
    // A copy is run because the child renames the directory it runs from, which must not happen to
    // the build directory.
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CHIPNOTE_TEST_MOVE_TO", path("after"));
    child.setProcessEnvironment(environment);
    child.start(copy, {});
    QVERIFY(child.waitForFinished(30'000));
    const QStringList names = QString::fromUtf8(child.readAllStandardOutput()).split('\n');
    // The first line was printed before the move and the second after it, by the same process: the
    // name is worked out anew and not kept from the first call.
    QCOMPARE(names.value(0), path("before/chipnote.txt"));
    QCOMPARE(names.value(1), path("after/chipnote.txt"));
}

void TestDataFile::onlyRegularFilesAreRead()
{
    // A FIFO would block a plain open() for ever; a device never ends.
    QCOMPARE(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    // The link leads to a device, so the kind of file has to be judged after following links.
    QVERIFY(QFile::link("/dev/zero", path("zero")));
    // A (sparse) file of 2 GiB is refused unread.
    {
        QFile huge(path("huge"));
        QVERIFY(huge.open(QIODevice::WriteOnly));
        // 2,147,483,648 bytes, one more than a signed 32-bit integer holds. Extending the file
        // this way leaves a hole, so hardly any disk space is used.
        QVERIFY(huge.resize(qint64(1) << 31));
    }
    for (const char *name : {"fifo", "zero", "huge"}) {
        try {
            ReadDataFile(path(name));
            // Names the file that was read against expectation and leaves the test.
            QFAIL(name);
        } catch (const EFOpenError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), "Unable to open file \"" + path(name) + "\"");
        }
    }
}

// As a child process: CHIPNOTE_TEST_SAVE saves "new,1" to the file it names
// and prints "saved" or "error: " and the message; CHIPNOTE_TEST_MOVE_TO
// prints the data file's name, moves this executable's directory there and
// prints the name again.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString moveTo = qEnvironmentVariable("CHIPNOTE_TEST_MOVE_TO");
    // A negative result means that no save was asked for. This has to come before the tests, or a
    // child would run the whole suite and start children of its own.
    if (const int saved = DataFileChildWhenAsked(); saved >= 0)
        return saved;
    if (!moveTo.isEmpty()) {
        std::printf("%s\n", qPrintable(DataFileName()));
        // Renames the whole directory while the program in it is running, which Linux permits.
        if (!QDir().rename(QCoreApplication::applicationDirPath(), moveTo))
            return 1;
        std::printf("%s\n", qPrintable(DataFileName()));
        return 0;
    }
    TestDataFile test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_datafile.moc"
