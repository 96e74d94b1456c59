// What a save does to the file's surroundings: who owns it and may read it,
// links to it, what else is in its place, its size. Rows that act as other
// users run a copy of this test as that user (setpriv) and need root.
#include "record/datafile.h"
#include "record/recorderrors.h"
#include "savechild.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// These ids are handed to chown and setpriv as numbers, so no accounts have to exist for them.
constexpr uid_t TestUser = 4321;
constexpr gid_t TestGroup = 4322;
constexpr uid_t OtherUser = 4000;
// The child gets TestGroup as its only group, so a file of this group is open to it only as owner
// or through the mode bits for others.
constexpr gid_t OtherGroup = 4999;

// Aborts the whole run on failure, since QVERIFY returns without a value and cannot be used in a
// function that returns one.
struct stat StatOf(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        qFatal("cannot stat %s", qPrintable(path));
    return info;
}

// The mode is set last because chown can clear the set-user-ID and set-group-ID bits. Giving files
// to other users needs root, so callers check RunningAsRoot first.
void Own(const QString &path, uid_t owner, gid_t group, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    if (::chown(name.constData(), owner, group) != 0 || ::chmod(name.constData(), mode) != 0)
        qFatal("cannot set owner and mode of %s", qPrintable(path));
}

} // namespace

// The parent process prepares a file and its surroundings, then saves or reads it directly or
// through a child running this same program. The child is told by environment variables what to
// do, and the result is judged by its output and by the state of the file afterwards.
class TestSaveAccess : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void savedByAnotherUser_data();
    void savedByAnotherUser();
    void hardLinksStayOneFile();
    void directoryDefaultAclIsNotInherited();
    void onlyRegularFilesAreSaved_data();
    void onlyRegularFilesAreSaved();
    void registerOf2GiBIsRefused();
    void fileGrowingTo2GiBWhileReadIsRefused();
    void withoutALeaseAFileEndingMidLineIsWaitedFor();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

// A new directory for each row lets the tests compare the complete list of entries after a save.
void TestSaveAccess::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestSaveAccess::savedByAnotherUser_data()
{
    QTest::addColumn<uint>("fileOwner");
    QTest::addColumn<uint>("fileGroup");
    QTest::addColumn<uint>("fileMode");
    QTest::addColumn<uint>("directoryMode"); // the directory is root's, group TestGroup
    QTest::addColumn<bool>("saved");

    // clang-format off
    //                                                      owner        group        file    directory saved
    QTest::newRow("another member's group-shared file")  << OtherUser << TestGroup  << 0660u << 02775u << true;
    // In a directory with mode 0755 the test user cannot create a second file, so the save has to
    // work on the existing one alone.
    QTest::newRow("own file, directory not writable")    << TestUser  << TestGroup  << 0600u << 0755u  << true;
    // The user is not in the file's group and could not give that group to a newly made file, yet
    // the group must be the same afterwards.
    QTest::newRow("own file in a group not of the user") << TestUser  << OtherGroup << 0640u << 0777u  << true;
    // Mode 0777 on the directory would let the user delete this file and make another. The save
    // must be refused all the same, because the file itself may not be written.
    QTest::newRow("own file made read-only")             << TestUser  << TestGroup  << 0400u << 0777u  << false;
    QTest::newRow("another user's file, not writable")   << OtherUser << TestGroup  << 0640u << 0777u  << false;
    // clang-format on
}

void TestSaveAccess::savedByAnotherUser()
{
    QFETCH(uint, fileOwner);
    QFETCH(uint, fileGroup);
    QFETCH(uint, fileMode);
    QFETCH(uint, directoryMode);
    QFETCH(bool, saved);
    if (!RunningAsRoot())
        QSKIP("acting as other users needs root");

    // The test user runs a copy of this executable from a directory it may enter.
    Own(m_dir->path(), 0, 0, 0755);
    const QString bin = path("bin");
    QVERIFY(QDir().mkdir(bin));
    const QString program = bin + "/tst_saveaccess";
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    Own(program, 0, 0, 0755);
    const QString data = path("data");
    QVERIFY(QDir().mkdir(data));
    Own(data, 0, TestGroup, mode_t(directoryMode));
    const QString file = data + "/chipnote.txt";
    WriteFixture(file, "old,1\r\n");
    Own(file, uid_t(fileOwner), gid_t(fileGroup), mode_t(fileMode));
    // Taken after Own, so that it records the owner, group and mode set for this row.
    const struct stat before = StatOf(file);

    QString errors;
    // The --groups option replaces root's supplementary groups, leaving the child nothing but
    // TestUser and TestGroup. CHIPNOTE_TEST_SAVE names the file for it to save.
    const QString result = RunSelfAsChild({"setpriv", QStringLiteral("--reuid=%1").arg(TestUser),
                                           QStringLiteral("--regid=%1").arg(TestGroup),
                                           QStringLiteral("--groups=%1").arg(TestGroup), program},
                                          {"CHIPNOTE_TEST_SAVE=" + file}, &errors);
    // The file stays what it was: the same file, owner, group and mode.
    const struct stat after = StatOf(file);
    // An equal inode number shows that the content was written into the file itself; a new file
    // renamed over it would have another one.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_mode, before.st_mode);
    if (saved) {
        QCOMPARE(result, "saved");
        QCOMPARE(ReadFileBytes(file), QByteArray("new,1\r\n"));
    } else {
        QCOMPARE(result, "error: Unable to create file \"" + file + "\"");
        QCOMPARE(ReadFileBytes(file), QByteArray("old,1\r\n"));
    }
    // Hidden and system entries are listed too, so a temporary file left behind would show up,
    // after a refused save as well.
    QCOMPARE(
        QDir(data).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList{"chipnote.txt"});
}

void TestSaveAccess::hardLinksStayOneFile()
{
    // The old content is longer than the new 7 bytes, so a save that did not cut the file would
    // leave the second line standing.
    WriteFixture(path("chipnote.txt"), "old,1\r\nlonger than the new content\r\n");
    QCOMPARE(::link(QFile::encodeName(path("chipnote.txt")).constData(),
                    QFile::encodeName(path("second link.txt")).constData()),
             0);
    FileIdentity written;
    QVERIFY(WriteDataFile(path("chipnote.txt"), {"new,1"}, &written));
    // Read through the other name: had the save replaced the file, this link would still show the
    // old content and the link count below would be 1.
    QCOMPARE(ReadFileBytes(path("second link.txt")), QByteArray("new,1\r\n"));
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), QByteArray("new,1\r\n"));
    QCOMPARE(StatOf(path("chipnote.txt")).st_nlink, nlink_t(2));
    // The identity handed out by the save must describe the file as it stands afterwards, as
    // IdentityOf finds it by path.
    QVERIFY(IdentityOf(path("chipnote.txt")) == written);
}

void TestSaveAccess::directoryDefaultAclIsNotInherited()
{
    const QByteArray directory = QFile::encodeName(m_dir->path());
    // The directory's default: user 4321 may read new files.
    const QByteArray acl =
        AclAttribute({{0x01, 6}, {0x02, 4, TestUser}, {0x04, 4}, {0x10, 4}, {0x20, 0}});
    if (::setxattr(directory.constData(), "system.posix_acl_default", acl.constData(),
                   size_t(acl.size()), 0) != 0)
        QSKIP("POSIX ACLs are not supported here");
    // Created after the default ACL is set, so the file can inherit an ACL, which is removed next.
    // ENODATA there means that it had none.
    WriteFixture(path("chipnote.txt"), "old,1\r\n");
    const QByteArray file = QFile::encodeName(path("chipnote.txt"));
    // The old file has no ACL of its own: 0640, user 4321 may not read it.
    QVERIFY(::removexattr(file.constData(), "system.posix_acl_access") == 0 || errno == ENODATA);
    // Has to follow the removal: while a file has an extended ACL, the group bits given to chmod
    // set the ACL's mask instead of the group's own rights.
    QCOMPARE(::chmod(file.constData(), 0640), 0);

    // A new file made in this directory would inherit the default ACL and let user 4321 read what
    // the old file kept from it.
    WriteDataFile(path("chipnote.txt"), {"new,1"});
    QCOMPARE(::getxattr(file.constData(), "system.posix_acl_access", nullptr, 0), ssize_t(-1));
    QCOMPARE(errno, ENODATA);
    QCOMPARE(StatOf(path("chipnote.txt")).st_mode & 07777, mode_t(0640));
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), QByteArray("new,1\r\n"));
}

void TestSaveAccess::onlyRegularFilesAreSaved_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory") << "directory";
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("socket") << "socket";
}

void TestSaveAccess::onlyRegularFilesAreSaved()
{
    QFETCH(QString, kind);
    const QString file = path("chipnote.txt");
    const QByteArray name = QFile::encodeName(file);
    int socketFd = -1;
    if (kind == "directory") {
        QVERIFY(QDir().mkdir(file));
    } else if (kind == "fifo") {
        // Nobody has the FIFO open for reading, and an ordinary blocking open for writing would
        // wait for a reader, so the save must refuse it without getting stuck.
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A name of exactly the array's size is refused as well, which leaves room for the NUL
        // already there from the zeroed address.
        if (size_t(name.size()) >= sizeof address.sun_path)
            QSKIP("temporary path too long for a socket");
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        QCOMPARE(::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    const struct stat before = StatOf(file);
    try {
        WriteDataFile(file, {"new,1"});
        QFAIL("saved over a non-regular file");
    } catch (const EFCreateError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), "Unable to create file \"" + file + "\"");
    }
    // Closing the socket does not remove its name from the directory, so the file can still be
    // examined below.
    if (socketFd >= 0)
        ::close(socketFd);
    QCOMPARE(StatOf(file).st_ino, before.st_ino);
    QCOMPARE(QDir(m_dir->path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"chipnote.txt"});
}

void TestSaveAccess::registerOf2GiBIsRefused()
{
    // Three lines of 716 MiB sharing untouched pages: nothing is read or written
    // before the size is known.
    const size_t lineSize = size_t(MaximumDataFileSize / 3) + 1;
    void *pages =
        ::mmap(nullptr, lineSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    QVERIFY(pages != MAP_FAILED);
    // fromRawData neither copies nor owns the pages, so they must stay mapped until the save is
    // over.
    const QByteArray huge =
        QByteArray::fromRawData(static_cast<const char *>(pages), qsizetype(lineSize));
    WriteFixture(path("chipnote.txt"), "old,1\r\n");
    QVERIFY_THROWS_EXCEPTION(EWriteError, WriteDataFile(path("chipnote.txt"), {huge, huge, huge}));
    ::munmap(pages, lineSize);
    QCOMPARE(ReadFileBytes(path("chipnote.txt")), QByteArray("old,1\r\n"));
    QCOMPARE(QDir(m_dir->path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"chipnote.txt"});
}

void TestSaveAccess::fileGrowingTo2GiBWhileReadIsRefused()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    // 1.5 GiB when opened (sparse: no disk space); another program
    // makes it larger than the limit while the first read is held for two
    // seconds.
    const QString file = path("chipnote.txt");
    const QByteArray name = QFile::encodeName(file);
    WriteFixture(file, QByteArray());
    // Three quarters of the limit, so the size found on opening is still acceptable and only the
    // later growth can cause the refusal.
    QCOMPARE(::truncate(name.constData(), off_t(MaximumDataFileSize / 4 * 3)), 0);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CHIPNOTE_TEST_READ", file);
    // Leak detection does not work in a traced process. The option is appended after existing
    // ones, so it overrides an earlier setting.
    environment.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0");
    child.setProcessEnvironment(environment);
    // strace delays the return of the first read on this file by 2,000,000 microseconds. Its own
    // log goes to /dev/null, because standard error is compared below and must hold the child's
    // message alone.
    child.start(strace,
                {"-f", "-o", "/dev/null", "-P", file, "-e", "trace=read", "-e",
                 "inject=read:delay_exit=2000000:when=1", QCoreApplication::applicationFilePath()});
    QVERIFY(child.waitForStarted());
    // waitForStarted tells only that strace runs. This second lets the child open the file and
    // enter the delayed read, so the truncate below falls inside the two seconds.
    QTest::qWait(1000);
    QCOMPARE(::truncate(name.constData(), off_t(MaximumDataFileSize + 4096)), 0);
    QVERIFY(child.waitForFinished(60'000));
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(),
             "error: Unable to open file \"" + file + "\"");
    QCOMPARE(QString::fromUtf8(child.readAllStandardError()).trimmed(), "grew to 2 GiB while read");
}

void TestSaveAccess::withoutALeaseAFileEndingMidLineIsWaitedFor()
{
    if (!RunningAsRoot())
        QSKIP("acting as other users needs root");
    // A group-shared register of another user: the test user may not take
    // a lease on it. Another program writes it in place, slowly.
    Own(m_dir->path(), 0, 0, 0755);
    const QString program = path("tst_saveaccess");
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    Own(program, 0, 0, 0755);
    const QString file = path("chipnote.txt");
    WriteFixture(file, "a,1\r\n");
    // Linux grants a lease to the file's owner or a process with CAP_LEASE, and the child is
    // neither. Mode 0660 still lets it read through TestGroup.
    Own(file, OtherUser, TestGroup, 0660);
    QProcess writer;
    // bash gets the file name as $0. Opening descriptor 3 empties the file, which then ends within
    // its second line for 1.2 seconds before the rest arrives.
    writer.start(
        "bash",
        {"-c", R"(exec 3>"$0"; printf 'x,1\r\ny,' >&3; sleep 1.2; printf '2\r\n' >&3)", file});
    QVERIFY(writer.waitForStarted());
    // The child must not start earlier, or it could read the old content or an empty file instead
    // of the half-written one.
    QTRY_COMPARE_WITH_TIMEOUT(ReadFileBytes(file), QByteArray("x,1\r\ny,"), 10'000);
    const QString result =
        RunSelfAsChild({"setpriv", QStringLiteral("--reuid=%1").arg(TestUser),
                        QStringLiteral("--regid=%1").arg(TestGroup),
                        QStringLiteral("--groups=%1").arg(TestGroup), program},
                       {"CHIPNOTE_TEST_READ=" + file, "CHIPNOTE_TEST_READ_FINAL=1"});
    QVERIFY(writer.waitForFinished());
    // Two lines of five bytes each; the half-written state has only seven.
    QCOMPARE(result, "read 10 bytes"); // "x,1\r\ny,2\r\n", not the half
}

// The child check comes before the tests, because a child that went on to qExec would run the
// whole suite and start children itself. A negative result means that no child work was asked for;
// otherwise it is the exit code.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (const int saved = DataFileChildWhenAsked(); saved >= 0)
        return saved;
    TestSaveAccess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_saveaccess.moc"
