#include "record/datafile.h"

#include "record/recorderrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t WriteBufferSize = 1 << 20;
// Larger files are refused unread: no register comes near this size.
constexpr off_t MaximumFileSize = off_t(1) << 31;
constexpr int TemporarySuffixLength = 6;

QByteArray Native(const QString &path)
{
    return QFile::encodeName(path);
}

// Where a save must land: the final target of a symbolic link chain, so the
// link itself stays in place.
QString ResolvedTarget(const QString &fileName)
{
    QFileInfo info(fileName);
    for (int hops = 0; info.isSymLink() && hops < 40; ++hops)
        info.setFile(info.symLinkTarget());
    return info.absoluteFilePath();
}

FileIdentity IdentityOfStat(const struct stat &info)
{
    FileIdentity identity;
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = info.st_mtim;
    identity.changed = info.st_ctim;
    return identity;
}

bool SameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file descriptor is closed when this goes out of scope, unless it was
// closed explicitly (and checked) first.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int Get() const { return m_fd; }
    bool Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// A temporary file's name: the target's name, a dot and six letters or digits.
bool IsTemporaryName(const QString &name, const QString &targetName)
{
    if (name.size() != targetName.size() + 1 + TemporarySuffixLength ||
        !name.startsWith(targetName + u'.'))
        return false;
    for (qsizetype i = targetName.size() + 1; i < name.size(); ++i) {
        const QChar c = name[i];
        if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    }
    return true;
}

QString TemporaryName(const QString &target)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString name = target + u'.';
    for (int i = 0; i < TemporarySuffixLength; ++i)
        name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
    return name;
}

// Gives the new file the old one's owner, group, mode and extended
// attributes (POSIX ACLs are among them). Owner and group can only be kept
// where the system allows it; root always can.
bool CopyOwnerAndRights(int fd, const QByteArray &oldPath, const struct stat &old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && (::geteuid() == 0 || errno != EPERM))
        return false;
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return false;

    const ssize_t listSize = ::listxattr(oldPath.constData(), nullptr, 0);
    if (listSize <= 0)
        return true; // none, or not supported here
    std::vector<char> names(static_cast<size_t>(listSize));
    const ssize_t namesSize = ::listxattr(oldPath.constData(), names.data(), names.size());
    for (ssize_t at = 0; at < namesSize;) {
        const char *name = names.data() + at;
        at += ssize_t(std::strlen(name)) + 1;
        const ssize_t valueSize = ::getxattr(oldPath.constData(), name, nullptr, 0);
        if (valueSize < 0)
            continue;
        std::vector<char> value(static_cast<size_t>(valueSize));
        if (::getxattr(oldPath.constData(), name, value.data(), value.size()) != valueSize)
            continue;
        // Attributes this user may not set (e.g. security labels) stay behind.
        if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0 && errno != EPERM &&
            errno != ENOTSUP)
            return false;
    }
    return true;
}

// Syncs the directory, so the rename survives a power cut. Filesystems that
// cannot sync a directory say EINVAL.
bool SyncDirectory(const QString &directory)
{
    const FileDescriptor fd(
        ::open(Native(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    return ::fsync(fd.Get()) == 0 || errno == EINVAL;
}

} // namespace

bool FileIdentity::operator==(const FileIdentity &other) const
{
    if (error != 0 || other.error != 0)
        return false;
    if (exists != other.exists)
        return false;
    return !exists || (device == other.device && inode == other.inode && size == other.size &&
                       SameTime(modified, other.modified) && SameTime(changed, other.changed));
}

QString DataFileName()
{
    // Not QCoreApplication's cached directory: the link names the executable
    // where it is now.
    QString executable = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (executable.isEmpty() || !QFileInfo::exists(executable))
        executable = QCoreApplication::applicationFilePath();
    QString directory = QFileInfo(executable).absolutePath();
    if (!directory.endsWith(u'/'))
        directory += u'/';
    return directory + QStringLiteral("chipnote.txt");
}

bool DataFileExists(const QString &fileName)
{
    const QFileInfo info(fileName);
    return info.exists() && !info.isDir();
}

FileIdentity IdentityOf(const QString &fileName)
{
    struct stat info;
    FileIdentity identity;
    if (::stat(Native(fileName).constData(), &info) == 0)
        return S_ISDIR(info.st_mode) ? identity : IdentityOfStat(info);
    if (errno != ENOENT && errno != ENOTDIR)
        identity.error = errno;
    return identity;
}

QByteArray ReadDataFile(const QString &fileName, FileIdentity *identity)
{
    // Non-blocking, so a FIFO cannot stall the open; only regular files are read.
    FileDescriptor fd(::open(Native(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size >= MaximumFileSize)
        throw EFOpenError(fileName);
    if (identity)
        *identity = IdentityOfStat(info);

    // One spare byte lets the final read see the end of the file without
    // growing the buffer; a file that grows meanwhile is read to its end.
    QByteArray data;
    data.resize(qsizetype(info.st_size) + 1);
    qsizetype used = 0;
    for (;;) {
        if (used == data.size()) {
            if (data.size() >= MaximumFileSize)
                throw EFOpenError(fileName);
            data.resize(data.size() + qMax<qsizetype>(data.size(), 64 * 1024));
        }
        const ssize_t got = ::read(fd.Get(), data.data() + used, size_t(data.size() - used));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw EFOpenError(fileName);
        if (got == 0)
            break;
        used += got;
    }
    data.truncate(used);
    return data;
}

void WriteDataFile(const QString &fileName, const QList<RecordLine> &lines, FileIdentity *identity)
{
    const QString target = ResolvedTarget(fileName);
    const QByteArray targetPath = Native(target);
    struct stat old;
    const bool replacing = ::stat(targetPath.constData(), &old) == 0 && S_ISREG(old.st_mode);

    QByteArray temporaryPath;
    int created = -1;
    for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
        temporaryPath = Native(TemporaryName(target));
        created = ::open(temporaryPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (created < 0 && errno != EEXIST)
            break;
    }
    if (created < 0)
        throw EFCreateError(fileName);
    FileDescriptor fd(created);
    bool keep = false;
    struct RemoveUnlessKept
    {
        const QByteArray &path;
        const bool &keep;
        ~RemoveUnlessKept()
        {
            if (!keep)
                ::unlink(path.constData());
        }
    } removeUnlessKept{temporaryPath, keep};

    // Rights first, so the codes are never readable by more than the old file allowed.
    if (replacing ? !CopyOwnerAndRights(fd.Get(), targetPath, old) : ::fchmod(fd.Get(), 0600) != 0)
        throw EFCreateError(fileName);

    // Lines are gathered in one reused 1 MiB buffer and written in large
    // blocks: 1.6-1.9x faster than QSaveFile's own buffered writes at a
    // million cards. Every write is checked, the final one included.
    std::vector<char> buffer(WriteBufferSize);
    size_t used = 0;
    auto write = [&](const char *data, size_t size) {
        if (!WriteAll(fd.Get(), data, size))
            throw EWriteError();
    };
    auto append = [&](const char *data, size_t size) {
        if (used + size > buffer.size()) {
            write(buffer.data(), used);
            used = 0;
        }
        if (size > buffer.size()) {
            write(data, size);
            return;
        }
        std::memcpy(buffer.data() + used, data, size);
        used += size;
    };
    for (const RecordLine &line : lines) {
        append(line.constData(), size_t(line.size()));
        append("\r\n", 2);
    }
    if (used > 0)
        write(buffer.data(), used);

    struct stat written;
    if (::fdatasync(fd.Get()) != 0 || ::fstat(fd.Get(), &written) != 0 || !fd.Close())
        throw EWriteError();
    if (::rename(temporaryPath.constData(), targetPath.constData()) != 0)
        throw EWriteError();
    keep = true;
    if (!SyncDirectory(QFileInfo(target).absolutePath()))
        throw EWriteError();

    if (identity) {
        // The rename changed the file's ctime; another writer may already
        // have replaced it, and then the identity must not match.
        struct stat now;
        if (::stat(targetPath.constData(), &now) == 0 && now.st_dev == written.st_dev &&
            now.st_ino == written.st_ino)
            written = now;
        *identity = IdentityOfStat(written);
    }
}

void RemoveLeftoverCopies(const QString &fileName)
{
    const QFileInfo target(ResolvedTarget(fileName));
    const QString targetName = target.fileName();
    const QDir directory = target.absoluteDir();
    const QStringList candidates = directory.entryList({targetName + QStringLiteral(".*")},
                                                       QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : candidates) {
        if (!IsTemporaryName(name, targetName))
            continue;
        const QByteArray path = Native(directory.filePath(name));
        struct stat info;
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid() && info.st_nlink == 1)
            ::unlink(path.constData());
    }
}

DataDirectoryLock::DataDirectoryLock(const QString &fileName)
    : m_fd(::open(Native(QFileInfo(ResolvedTarget(fileName)).absolutePath()).constData(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (m_fd >= 0) {
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

DataDirectoryLock::~DataDirectoryLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}
