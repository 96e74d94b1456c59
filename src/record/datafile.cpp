#include "record/datafile.h"

#include "record/recorderrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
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

// The file descriptor is closed when this goes out of scope.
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

private:
    int m_fd;
};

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

// Gives the new file the old one's owner, group, mode and extended
// attributes (POSIX ACLs are among them). Owner and group can only be kept
// where the system allows it; root always can. Returns the step that
// failed, or nullptr.
const char *CopyOwnerAndRights(int fd, const QByteArray &oldPath, const struct stat &old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && (::geteuid() == 0 || errno != EPERM))
        return "fchown";
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return "fchmod";

    const ssize_t listSize = ::listxattr(oldPath.constData(), nullptr, 0);
    if (listSize <= 0)
        return nullptr; // none, or not supported here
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
            return "fsetxattr";
    }
    return nullptr;
}

// Syncs the directory, so the rename survives a power cut. Filesystems that
// cannot sync a directory say EINVAL. Returns the step that failed, or nullptr.
const char *SyncDirectory(const QString &directory)
{
    const FileDescriptor fd(
        ::open(Native(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0)
        return "open directory";
    return ::fsync(fd.Get()) == 0 || errno == EINVAL ? nullptr : "fsync directory";
}

// The new content of a data file, with the shape of QSaveFile: Open()
// creates a temporary copy beside the target, Write() fills it through one
// reused buffer, Commit() puts it in the target's place. Destroyed before
// its commit, it removes the copy and the target stays as it was.
class DataSaveFile
{
public:
    explicit DataSaveFile(const QString &fileName)
        : m_fileName(fileName), m_target(Native(ResolvedTarget(fileName)))
    {
    }
    ~DataSaveFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_temporary.isEmpty())
            ::unlink(m_temporary.constData());
    }
    DataSaveFile(const DataSaveFile &) = delete;
    DataSaveFile &operator=(const DataSaveFile &) = delete;

    void Open();
    // Buffered: lines are gathered in one 1 MiB buffer and written in large
    // blocks, 1.6-1.9x faster than QSaveFile's own buffered writes at a
    // million cards.
    void Write(const char *data, size_t size)
    {
        if (size <= size_t(m_end - m_next)) {
            std::memcpy(m_next, data, size);
            m_next += size;
            return;
        }
        Flush();
        if (size > m_buffer.size())
            return WriteOut(data, size);
        std::memcpy(m_next, data, size);
        m_next += size;
    }
    void Commit(FileIdentity *identity);

private:
    void Flush()
    {
        WriteOut(m_buffer.data(), size_t(m_next - m_buffer.data()));
        m_next = m_buffer.data();
    }
    void WriteOut(const char *data, size_t size);
    void Check(bool succeeded, const char *step) const
    {
        if (!succeeded)
            throw EWriteError(SystemErrorDetail(step));
    }

    QString m_fileName;
    QByteArray m_target;
    QByteArray m_temporary; // the copy's path until it is committed
    int m_fd = -1;
    std::vector<char> m_buffer;
    char *m_next = nullptr; // the free part of the buffer
    char *m_end = nullptr;
};

// Creates the copy with mkostemp, as "chipnote.txt.XXXXXX". Its rights are
// set before the first byte: the old file's owner, group, mode and extended
// attributes, or owner-only for a new file. Throws EFCreateError.
void DataSaveFile::Open()
{
    struct stat old;
    const bool replacing = ::stat(m_target.constData(), &old) == 0 && S_ISREG(old.st_mode);
    QByteArray temporary = m_target + ".XXXXXX";
    m_fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (m_fd < 0)
        throw EFCreateError(m_fileName, SystemErrorDetail("mkostemp"));
    m_temporary = temporary;
    const char *failed = replacing                   ? CopyOwnerAndRights(m_fd, m_target, old)
                         : ::fchmod(m_fd, 0600) != 0 ? "fchmod"
                                                     : nullptr;
    if (failed)
        throw EFCreateError(m_fileName, SystemErrorDetail(failed));
    m_buffer.resize(WriteBufferSize);
    m_next = m_buffer.data();
    m_end = m_next + m_buffer.size();
}

void DataSaveFile::WriteOut(const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = ENOSPC;
        Check(written > 0, "write");
        data += written;
        size -= size_t(written);
    }
}

// Writes what is buffered, syncs and closes the copy (each step checked),
// renames it over the target and syncs the directory. A failure before the
// rename keeps the old file as it was; once renamed, the new file is in
// place, and a failing directory sync still reports EWriteError: the file
// is whole, only its surviving a power cut is not certain. Throws EWriteError.
void DataSaveFile::Commit(FileIdentity *identity)
{
    Flush();
    struct stat written;
    Check(::fdatasync(m_fd) == 0, "fdatasync");
    Check(::fstat(m_fd, &written) == 0, "fstat");
    Check(::close(std::exchange(m_fd, -1)) == 0, "close");
    Check(::rename(m_temporary.constData(), m_target.constData()) == 0, "rename");
    m_temporary.clear();
    const QString directory = QFileInfo(QFile::decodeName(m_target)).absolutePath();
    if (const char *failed = SyncDirectory(directory))
        throw EWriteError(SystemErrorDetail(failed));

    if (identity) {
        // The rename changed the file's ctime; another writer may already
        // have replaced it, and then the identity must not match.
        struct stat now;
        if (::stat(m_target.constData(), &now) == 0 && now.st_dev == written.st_dev &&
            now.st_ino == written.st_ino)
            written = now;
        *identity = IdentityOfStat(written);
    }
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
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0)
        throw EFOpenError(fileName, SystemErrorDetail(fd.Get() < 0 ? "open" : "fstat"));
    if (!S_ISREG(info.st_mode))
        throw EFOpenError(fileName, QStringLiteral("not a regular file"));
    if (info.st_size >= MaximumFileSize)
        throw EFOpenError(fileName, QStringLiteral("larger than 2 GiB"));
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
                throw EFOpenError(fileName, QStringLiteral("grew beyond 2 GiB while read"));
            data.resize(data.size() + qMax<qsizetype>(data.size(), 64 * 1024));
        }
        const ssize_t got = ::read(fd.Get(), data.data() + used, size_t(data.size() - used));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw EFOpenError(fileName, SystemErrorDetail("read"));
        if (got == 0)
            break;
        used += got;
    }
    data.truncate(used);
    return data;
}

void WriteDataFile(const QString &fileName, const QList<RecordLine> &lines, FileIdentity *identity)
{
    DataSaveFile file(fileName);
    file.Open();
    for (const RecordLine &line : lines) {
        file.Write(line.constData(), size_t(line.size()));
        file.Write("\r\n", 2);
    }
    file.Commit(identity);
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
