#include "record/datasavefile.h"

#include "record/copynames.h"
#include "record/posixfile.h"
#include "record/recorderrors.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <system_error>
#include <thread>
#include <utility>

namespace {

void CloseInBackground(int fd)
{
    if (fd < 0)
        return;
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error &) {
        ::close(fd);
    }
}

constexpr size_t WriteBufferSize = 1 << 20;
constexpr qint64 WritebackStep = 8 << 20;
constexpr qint64 LargeReplacedFile = 8 << 20;
constexpr char CopyMarker[] = ".chipnote-save-";
constexpr char CopySuffix[] = ".part";
constexpr int CopySuffixLength = 6;
constexpr char AccessAclName[] = "system.posix_acl_access";

bool IsMemberOf(gid_t group)
{
    if (group == ::getegid())
        return true;
    std::vector<gid_t> groups(size_t(qMax(0, ::getgroups(0, nullptr))));
    const int count = ::getgroups(int(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + qMax(0, count), group) !=
           groups.begin() + qMax(0, count);
}

// Copies the old file's extended attributes and drops an access ACL it did
// not have (the directory's default one). Returns the failed step, or nullptr.
const char *CopyExtendedAttributes(int fd, const QByteArray &oldPath)
{
    const ssize_t listSize = ::listxattr(oldPath.constData(), nullptr, 0);
    std::vector<char> names(size_t(qMax<ssize_t>(listSize, 0)));
    const ssize_t namesSize =
        listSize > 0 ? ::listxattr(oldPath.constData(), names.data(), names.size()) : 0;
    bool hadAcl = false;
    for (ssize_t at = 0; at < namesSize;) {
        const char *name = names.data() + at;
        at += ssize_t(std::strlen(name)) + 1;
        hadAcl = hadAcl || std::strcmp(name, AccessAclName) == 0;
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
    if (!hadAcl && ::fremovexattr(fd, AccessAclName) != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP)
        return "fremovexattr";
    return nullptr;
}

bool HasOwnerAndGroup(int fd, const struct stat &old)
{
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;
}

// The mode last, as changing the owner or an ACL alters it. Returns the
// failed step, or nullptr.
const char *CopyOwnerAndRights(int fd, const QByteArray &oldPath, const struct stat &old)
{
    // A filesystem without owners (FAT through FUSE) cannot set them; that
    // is no error where the new file has the old one's already.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
        (::geteuid() == 0 || errno != EPERM || ::fchown(fd, uid_t(-1), old.st_gid) != 0) &&
        !HasOwnerAndGroup(fd, old))
        return "fchown";
    if (const char *failed = CopyExtendedAttributes(fd, oldPath))
        return failed;
    return ::fchmod(fd, old.st_mode & 07777) != 0 ? "fchmod" : nullptr;
}

// Syncs the directory, so the rename survives a power cut. Filesystems that
// cannot sync a directory say EINVAL. Returns the step that failed, or nullptr.
const char *SyncDirectory(const QByteArray &directory)
{
    const FileDescriptor fd(::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0)
        return "open directory";
    return ::fsync(fd.Get()) == 0 || errno == EINVAL ? nullptr : "fsync directory";
}

QByteArray DirectoryOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

// Hidden: a dot before the target's name, unless it has one.
QString CopyNamePrefix(const QString &targetName)
{
    return (targetName.startsWith(u'.') ? QString() : QStringLiteral(".")) + targetName +
           QLatin1String(CopyMarker);
}

QByteArray CopyNamePrefix(const QByteArray &target)
{
    const qsizetype slash = target.lastIndexOf('/');
    return target.left(slash + 1) +
           QFile::encodeName(CopyNamePrefix(QFile::decodeName(target.mid(slash + 1))));
}

// The first `size` bytes of an open file; *ok is false when fewer were read.
QByteArray ReadWhole(int fd, qint64 size, bool *ok)
{
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    qint64 at = 0;
    while (at < size) {
        const ssize_t got = ::pread(fd, bytes.data() + at, size_t(size - at), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        at += got;
    }
    *ok = at == size;
    return bytes;
}

// Cuts the file to the length, only where it is not that long already: a
// save that grows the file, or puts back bytes of the length it still has,
// does not depend on a truncation that may fail.
bool CutTo(int fd, qint64 length)
{
    struct stat now;
    if (::fstat(fd, &now) == 0 && now.st_size == length)
        return true;
    return ::ftruncate(fd, length) == 0;
}

bool NamesFile(const QByteArray &path, const struct stat &file)
{
    struct stat named;
    return ::stat(path.constData(), &named) == 0 && named.st_dev == file.st_dev &&
           named.st_ino == file.st_ino;
}

// Moves another program's version of the target, found under the copy's
// name after the swap, to a conflict copy name; *displaced is where it is.
void MoveAside(const QByteArray &copy, const QByteArray &target, QString *displaced = nullptr)
{
    QByteArray name = copy; // unless renamed: still beside the target, merged all the same
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray aside = ConflictCopyPathFor(target);
        if (::renameat2(AT_FDCWD, copy.constData(), AT_FDCWD, aside.constData(),
                        RENAME_NOREPLACE) == 0) {
            name = aside;
            break;
        }
        if (errno != EEXIST)
            break;
    }
    if (displaced)
        *displaced = QFile::decodeName(name);
}

// Whether the existing target is written in place: a replacement could
// not keep it what it is.
bool WritesInPlace(const struct stat &old, const QByteArray &target)
{
    const bool root = ::geteuid() == 0;
    return (!root && old.st_uid != ::geteuid()) || old.st_nlink > 1 ||
           (!root && !IsMemberOf(old.st_gid)) ||
           ::faccessat(AT_FDCWD, DirectoryOf(target).constData(), W_OK | X_OK, AT_EACCESS) != 0;
}

// Puts the old bytes back after a failed write in place, and cuts the file
// to its old length. Returns what failed there, or an empty string.
QString RestoreOldContent(int fd, const QByteArray &old) noexcept
{
    if (::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, old) && CutTo(fd, old.size()) &&
        ::fdatasync(fd) == 0)
        return {};
    return SystemErrorDetail("writing the old content back");
}

// Swaps the other program's version back. Ours, then under the copy's name,
// is removed, unless a program opened it between the swaps or a third
// version came in between: that is kept as a conflict copy.
bool SwapBack(const QByteArray &copy, const QByteArray &target, const struct stat &written)
{
    if (::renameat2(AT_FDCWD, copy.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) != 0)
        return false;
    struct stat back;
    if (::lstat(copy.constData(), &back) == 0 &&
        IdentityOfStat(back).SameContentAs(IdentityOfStat(written)) &&
        !IsOpenForWriting(QFile::decodeName(copy)))
        ::unlink(copy.constData());
    else
        MoveAside(copy, target);
    return true;
}

} // namespace

bool IsTemporaryCopyName(const QString &name, const QString &targetName)
{
    const QString prefix = CopyNamePrefix(targetName);
    const QLatin1String suffix(CopySuffix);
    if (name.size() != prefix.size() + CopySuffixLength + suffix.size() ||
        !name.startsWith(prefix) || !name.endsWith(suffix))
        return false;
    for (qsizetype i = prefix.size(); i < prefix.size() + CopySuffixLength; ++i) {
        const QChar c = name[i];
        if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    }
    return true;
}

DataSaveFile::DataSaveFile(const QString &fileName, Kind kind)
    : m_fileName(fileName), m_kind(kind),
      m_target(Native(kind == Register ? ResolvedTarget(fileName)
                                       : QFileInfo(fileName).absoluteFilePath()))
{
}

DataSaveFile::~DataSaveFile()
{
    if (m_inPlace && m_fd >= 0)
        RestoreOldContent(m_fd, m_oldContent); // written over, never committed
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temporary.isEmpty())
        ::unlink(m_temporary.constData());
}

// The one question before the file changes: is it still the version the
// content was merged with, and not open for writing elsewhere?
bool DataSaveFile::StillCurrent() const
{
    return !m_merged || IsStillVersion(m_fileName, *m_merged);
}

bool DataSaveFile::Open(qint64 size, const FileIdentity *merged)
{
    if (merged)
        m_merged = *merged;
    struct stat old;
    const bool exists = m_kind == Register ? ::stat(m_target.constData(), &old) == 0
                                           : ::lstat(m_target.constData(), &old) == 0;
    if (exists && m_kind == OwnerOnly && !S_ISREG(old.st_mode))
        throw EFCreateError(m_fileName, QStringLiteral("not a regular file"));
    m_inPlace = exists && m_kind == Register && WritesInPlace(old, m_target);
    m_mode = exists && m_kind == Register ? old.st_mode & 07777 : 0600;
    m_replacedSize = exists && !m_inPlace ? old.st_size : 0;
    if (m_inPlace && !OpenInPlace(size, old)) {
        if (m_merged)
            return false;
        throw EFCreateError(m_fileName, QStringLiteral("replaced by another program meanwhile"));
    }
    if (!m_inPlace)
        OpenCopy(exists && m_kind == Register ? &old : nullptr);
    m_buffer.resize(m_kind == Register ? WriteBufferSize
                                       : size_t(std::clamp<qint64>(size, 4096, WriteBufferSize)));
    m_next = m_buffer.data();
    m_end = m_next + m_buffer.size();
    return true;
}

// An unnamed file in the target's directory, so no half-written copy of the
// codes is ever seen beside it; where the filesystem cannot, a hidden named
// copy. Rights first, so the codes are never readable by more than the old
// file allowed; a new file is owner-only.
void DataSaveFile::OpenCopy(const struct stat *old)
{
    OpenUnnamedOrHiddenCopy();
    const char *failed = old                         ? CopyOwnerAndRights(m_fd, m_target, *old)
                         : ::fchmod(m_fd, 0600) != 0 ? "fchmod"
                                                     : nullptr;
    if (failed)
        throw EFCreateError(m_fileName, SystemErrorDetail(failed));
}

void DataSaveFile::OpenUnnamedOrHiddenCopy()
{
    const QByteArray directory = DirectoryOf(m_target);
    m_fd = ::open(directory.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_fd >= 0)
        return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw EFCreateError(m_fileName, SystemErrorDetail("open O_TMPFILE"));
    QByteArray name = CopyNamePrefix(m_target) + QByteArray(CopySuffixLength, 'X') + CopySuffix;
    m_fd = ::mkostemps(name.data(), int(sizeof CopySuffix - 1), O_CLOEXEC);
    if (m_fd < 0)
        throw EFCreateError(m_fileName, SystemErrorDetail("mkostemps"));
    m_temporary = name;
}

// Written in place, the file changes at once: whether it is still current
// is asked before. False when it is not, or was replaced since looked at.
bool DataSaveFile::OpenInPlace(qint64 size, const struct stat &looked)
{
    RunBeforeChange();
    if (!StillCurrent())
        return false;
    FileDescriptor fd(::open(m_target.constData(), O_RDWR | O_CLOEXEC));
    struct stat old;
    if (fd.Get() < 0 || ::fstat(fd.Get(), &old) != 0)
        throw EFCreateError(m_fileName, SystemErrorDetail(fd.Get() < 0 ? "open" : "fstat"));
    if (!(IdentityOfStat(old) == IdentityOfStat(looked)))
        return false;
    // Kept until the commit: a failed write puts them back.
    bool read = false;
    m_oldContent = ReadWhole(fd.Get(), old.st_size, &read);
    if (!read)
        throw EFCreateError(m_fileName, SystemErrorDetail("pread"));
    m_fd = fd.Release();
    // All the space first: a full disk fails here, before a byte is overwritten.
    const int error = size > 0 ? ::posix_fallocate(m_fd, 0, size) : 0;
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL) {
        errno = error;
        RestoreAndThrowUnless(false, "fallocate");
    }
    return true;
}

// What must be on disk before the target changes is written before the
// last look at the target, so that look stays just before the change.
void DataSaveFile::RunBeforeChange()
{
    if (const auto action = std::exchange(m_beforeChange, nullptr))
        action();
}

// Gives the unnamed copy its hidden name beside the target, once its
// content is complete and synced.
void DataSaveFile::NameCopy()
{
    const QByteArray descriptor = "/proc/self/fd/" + QByteArray::number(m_fd);
    const QByteArray prefix = CopyNamePrefix(m_target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = prefix + RandomNameMark(CopySuffixLength) + CopySuffix;
        if (::linkat(AT_FDCWD, descriptor.constData(), AT_FDCWD, name.constData(),
                     AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(m_fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0) {
            m_temporary = name;
            return;
        }
        if (errno != EEXIST)
            break;
    }
    RestoreAndThrowUnless(false, "linkat");
}

namespace {

// Lines slicing one buffer share its storage.
bool SameStorage(const RecordLine &a, const RecordLine &b)
{
    const QArrayData *storage = const_cast<RecordLine &>(a).data_ptr().d_ptr();
    return storage && storage == const_cast<RecordLine &>(b).data_ptr().d_ptr();
}

} // namespace

void DataSaveFile::WriteLines(LineRuns runs, Gathering gathering)
{
    // Far enough ahead that a line's bytes are in cache when it is copied.
    constexpr size_t FetchAhead = 16;
    for (std::span<const RecordLine> run : runs) {
        for (size_t i = 0; i < run.size();) {
            if (gathering == Gathering::Spans) {
                if (const size_t spanned = WriteSpan(run.subspan(i))) {
                    i += spanned;
                    continue;
                }
            }
            if (i + FetchAhead < run.size())
                __builtin_prefetch(run[i + FetchAhead].constData());
            const RecordLine &line = run[i++];
            Write(line.constData(), size_t(line.size()));
            Write("\r\n", 2);
        }
    }
}

// Copies the first lines at once while they follow one another in their
// buffer two bytes apart (the file's line end) and fit the free buffer;
// returns how many, or 0 when fewer than two do.
size_t DataSaveFile::WriteSpan(std::span<const RecordLine> lines)
{
    const RecordLine &first = lines.front();
    const char *start = first.constData();
    const size_t free = size_t(m_end - m_next);
    const char *end = start + first.size();
    size_t count = 1;
    while (count < lines.size()) {
        const RecordLine &next = lines[count];
        if (next.constData() != end + 2 || !SameStorage(first, next) ||
            size_t(next.constData() + next.size() + 2 - start) > free)
            break;
        end = next.constData() + next.size();
        ++count;
    }
    if (count < 2)
        return 0;
    std::memcpy(m_next, start, size_t(end - start));
    for (size_t i = 0; i < count; ++i) {
        char *lineEnd = m_next + (lines[i].constData() + lines[i].size() - start);
        lineEnd[0] = '\r';
        lineEnd[1] = '\n';
    }
    m_next += end - start + 2;
    return count;
}

void DataSaveFile::WriteOut(const char *data, size_t size)
{
    RestoreAndThrowUnless(WriteAll(m_fd, QByteArrayView(data, qsizetype(size))), "write");
    m_written += qint64(size);
    // Written-back while the rest is written: the closing sync then waits
    // for little more than the last part. A hint; the sync reports errors.
    if (m_written - m_writebackFrom >= WritebackStep) {
        ::sync_file_range(m_fd, m_writebackFrom, m_written - m_writebackFrom,
                          SYNC_FILE_RANGE_WRITE);
        m_writebackFrom = m_written;
    }
}

void DataSaveFile::KeepSetIdBits()
{
    if ((m_mode & (S_ISUID | S_ISGID)) == 0)
        return;
    struct stat now;
    if (::fstat(m_fd, &now) == 0 && (now.st_mode & 07777) == m_mode)
        return;
    RestoreAndThrowUnless(::fchmod(m_fd, m_mode) == 0 || (m_inPlace && errno == EPERM), "fchmod");
}

// A failed step ends the save; written in place, the file first gets its
// old content back.
void DataSaveFile::RestoreAndThrowUnless(bool succeeded, const char *step)
{
    if (succeeded)
        return;
    QString detail = SystemErrorDetail(step);
    if (m_inPlace && m_fd >= 0) {
        const QString restore = RestoreOldContent(m_fd, m_oldContent);
        if (!restore.isEmpty())
            detail += QStringLiteral("; ") + restore;
        ::close(std::exchange(m_fd, -1));
    }
    throw EWriteError(detail);
}

DataSaveFile::Outcome DataSaveFile::Commit(FileIdentity *identity, QString *displaced)
{
    Flush();
    return m_inPlace ? CommitInPlace(identity) : CommitCopy(identity, displaced);
}

DataSaveFile::Outcome DataSaveFile::CommitInPlace(FileIdentity *identity)
{
    RestoreAndThrowUnless(CutTo(m_fd, m_written), "ftruncate");
    Sync();
    const struct stat written = Close();
    // Checked before the first byte; another program may have renamed its
    // version over the name since.
    if (m_merged && !NamesFile(m_target, written))
        return NotCurrent;
    if (identity)
        *identity = IdentityOfStat(written);
    return Committed;
}

DataSaveFile::Outcome DataSaveFile::CommitCopy(FileIdentity *identity, QString *displaced)
{
    Sync();
    if (m_temporary.isEmpty())
        NameCopy();
    struct stat written = Close();
    const Outcome outcome = PutCopyInPlace(written, displaced);
    if (outcome == NotCurrent)
        return outcome;
    // The rename changed the file's ctime; another writer may already have
    // replaced or appended to it, and then the identity must not match.
    struct stat now;
    if (::stat(m_target.constData(), &now) == 0 &&
        IdentityOfStat(now).SameContentAs(IdentityOfStat(written)))
        written = now;
    if (identity)
        *identity = IdentityOfStat(written);
    const char *failed = SyncDirectory(DirectoryOf(m_target));
    const Outcome checked = RemoveReplacedMerged(outcome, displaced);
    if (failed)
        throw EDirectorySyncError(SystemErrorDetail(failed));
    return checked;
}

// The version merged, swapped out, goes once the rename is synced, unless a
// program wrote into it or has it open for writing (one that looked the
// name up just before the swap may open it late): then it is a version of
// its own, set aside as a conflict copy (Displaced), to be merged.
DataSaveFile::Outcome DataSaveFile::RemoveReplacedMerged(Outcome outcome, QString *displaced)
{
    const QByteArray copy = std::exchange(m_replacedMerged, QByteArray());
    if (copy.isEmpty())
        return outcome;
    struct stat old;
    if (::lstat(copy.constData(), &old) != 0)
        return outcome;
    if (IdentityOfStat(old).SameContentAs(*m_merged) &&
        !IsOpenForWriting(QFile::decodeName(copy))) {
        ::unlink(copy.constData());
        return outcome;
    }
    MoveAside(copy, m_target, displaced);
    return Displaced;
}

void DataSaveFile::Sync()
{
    KeepSetIdBits();
    RestoreAndThrowUnless(::fdatasync(m_fd) == 0, "fdatasync");
}

// Returns the file as it was written.
struct stat DataSaveFile::Close()
{
    struct stat written;
    RestoreAndThrowUnless(::fstat(m_fd, &written) == 0, "fstat");
    m_oldContent = {};
    // Interrupted, close() has closed the descriptor all the same.
    RestoreAndThrowUnless(::close(std::exchange(m_fd, -1)) == 0 || errno == EINTR, "close");
    return written;
}

DataSaveFile::Outcome DataSaveFile::PutCopyInPlace(const struct stat &written, QString *displaced)
{
    RunBeforeChange();
    if (!StillCurrent())
        return NotCurrent;
    // A large replaced file is held open over the rename: freeing its
    // blocks (tens of milliseconds, more with online discard) then happens
    // on a thread of its own, not while the user waits.
    FileDescriptor replaced(m_replacedSize >= LargeReplacedFile
                                ? ::open(m_target.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                : -1);
    const Placed placed = RenameCopy(!m_merged          ? 0
                                     : m_merged->exists ? RENAME_EXCHANGE
                                                        : RENAME_NOREPLACE);
    if (placed == Placed::NotThere)
        return NotCurrent; // made or removed by another program meanwhile
    const QByteArray copy = std::exchange(m_temporary, QByteArray());
    const Outcome outcome =
        placed == Placed::Swapped ? SetReplacedAside(copy, written, displaced) : Committed;
    CloseInBackground(replaced.Release());
    return outcome;
}

DataSaveFile::Placed DataSaveFile::RenameCopy(unsigned flags)
{
    if (flags != 0) {
        if (::renameat2(AT_FDCWD, m_temporary.constData(), AT_FDCWD, m_target.constData(), flags) ==
            0)
            return flags == RENAME_EXCHANGE ? Placed::Swapped : Placed::Renamed;
        if (errno == EEXIST || errno == ENOENT)
            return Placed::NotThere;
        // A filesystem that cannot swap: a plain rename.
        RestoreAndThrowUnless(errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP,
                              "renameat2");
    }
    RestoreAndThrowUnless(::rename(m_temporary.constData(), m_target.constData()) == 0, "rename");
    return Placed::Renamed;
}

// The file the copy replaced, now under the copy's name (see the class).
// What is not plainly a version of the register (not a regular file, or
// another user's) is never put back.
DataSaveFile::Outcome DataSaveFile::SetReplacedAside(const QByteArray &copy,
                                                     const struct stat &written, QString *displaced)
{
    struct stat old;
    const bool found = ::lstat(copy.constData(), &old) == 0;
    if (found && IdentityOfStat(old).SameContentAs(*m_merged) &&
        !IsOpenForWriting(QFile::decodeName(copy))) {
        m_replacedMerged = copy; // looked at again once the rename is synced
        return Committed;
    }
    if (found && S_ISREG(old.st_mode) && old.st_uid == m_merged->owner &&
        SwapBack(copy, m_target, written))
        return NotCurrent;
    MoveAside(copy, m_target, displaced);
    return Displaced;
}

void WriteOwnerOnlyFile(const QString &fileName, QByteArrayView bytes)
{
    DataSaveFile file(fileName, DataSaveFile::OwnerOnly);
    file.Open(bytes.size());
    file.Write(bytes.data(), size_t(bytes.size()));
    file.Commit();
}
