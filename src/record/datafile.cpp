#include "record/datafile.h"

#include "record/datasavefile.h"
#include "record/posixfile.h"
#include "record/recorderrors.h"
#include "record/registerseal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>

namespace {

// How long a save waits for another program to finish writing the file.
constexpr int SettleTimeoutMs = 3000;
constexpr int SettlePollMs = 50;
// Without a lease, a file not ended by a line end is final only once quiet this long.
constexpr int QuietSeconds = 2;

// Opens a regular file for reading and checks its size. Non-blocking, so a
// FIFO cannot stall the open. Throws EFOpenError.
int OpenForReading(const QString &fileName, struct stat *info, Links links = Links::Follow)
{
    const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    FileDescriptor fd(
        ::open(Native(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | noFollow));
    if (fd.Get() < 0 || ::fstat(fd.Get(), info) != 0)
        throw EFOpenError(fileName, SystemErrorDetail(fd.Get() < 0 ? "open" : "fstat"));
    if (!S_ISREG(info->st_mode))
        throw EFOpenError(fileName, QStringLiteral("not a regular file"));
    if (info->st_size >= MaximumDataFileSize)
        throw EFOpenError(fileName, QStringLiteral("2 GiB or larger"));
    return fd.Release();
}

// Reads `size` bytes, fewer only at the file's end. Throws EFOpenError.
qsizetype Fill(int fd, const QString &fileName, char *to, qsizetype size)
{
    qsizetype filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, to + filled, size_t(size - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw EFOpenError(fileName, SystemErrorDetail("read"));
        if (got == 0)
            break;
        filled += got;
    }
    return filled;
}

// One spare byte lets the final read see the end without growing the
// buffer; a file that grows meanwhile is read on, up to the size limit.
QByteArray ReadAll(int fd, const QString &fileName, off_t size)
{
    QByteArray data;
    data.resize(qsizetype(size) + 1);
    qsizetype used = 0;
    for (;;) {
        if (used >= MaximumDataFileSize)
            throw EFOpenError(fileName, QStringLiteral("grew to 2 GiB while read"));
        if (used == data.size())
            data.resize(qMin<qsizetype>(data.size() + qMax<qsizetype>(data.size(), 64 * 1024),
                                        qsizetype(MaximumDataFileSize)));
        used += Fill(fd, fileName, data.data() + used, data.size() - used);
        if (used < data.size())
            break;
    }
    data.truncate(used);
    return data;
}

// A full buffer at a time, handed on; false when `parts` ended the read.
bool ReadInParts(int fd, const QString &fileName, QByteArray &buffer, DataFileParts &parts,
                 bool *endsWithLineEnd)
{
    qint64 total = 0;
    char last = '\n';
    for (bool end = false; !end;) {
        const qsizetype filled = Fill(fd, fileName, buffer.data(), buffer.size());
        end = filled < buffer.size();
        total += filled;
        if (total >= MaximumDataFileSize)
            throw EFOpenError(fileName, QStringLiteral("grew to 2 GiB while read"));
        if (filled == 0)
            break;
        last = buffer.at(filled - 1);
        if (!parts.Take(QByteArrayView(buffer.constData(), filled)))
            return false;
    }
    *endsWithLineEnd = last == '\n' || last == '\r';
    return true;
}

// Without a lease: final when unchanged while read, and ended by a line end or quiet.
bool LooksFinal(int fd, const struct stat &before, bool endsWithLineEnd)
{
    struct stat after;
    if (::fstat(fd, &after) != 0 || !(IdentityOfStat(after) == IdentityOfStat(before)))
        return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double quiet = double(now.tv_sec - before.st_mtim.tv_sec) +
                         double(now.tv_nsec - before.st_mtim.tv_nsec) / 1e9;
    return endsWithLineEnd || quiet >= QuietSeconds;
}

// Whether a file read is final by its bytes: a plain one once ended by a
// line end, a locked one once it opens whole with its final chunk. A
// refusal that more bytes cannot mend (a wrong passphrase) is final too,
// and kept in *refused.
bool EndsAsFinal(bool sealed, const std::function<void()> &open, bool endsWithLineEnd,
                 std::optional<SealError> *refused)
{
    refused->reset();
    if (!sealed)
        return endsWithLineEnd;
    try {
        open();
        return true;
    } catch (const SealError &error) {
        *refused = error;
        return error.GetKind() != SealError::Kind::Damaged;
    }
}

// Opens the file for read(fd, info, &endsWithLineEnd), again until final; false if `read` ends it.
template <typename Read>
bool ReadUntilFinal(const QString &fileName, Links links, FileIdentity *identity, Read read)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        struct stat info;
        const FileDescriptor fd(OpenForReading(fileName, &info, links));
        const bool leased = TakeReadLease(fd.Get());
        if (leased || errno != EAGAIN) {
            bool endsWithLineEnd = true;
            if (!read(fd.Get(), info, &endsWithLineEnd))
                return false;
            if (leased ? LeaseStillHeld(fd.Get()) : LooksFinal(fd.Get(), info, endsWithLineEnd)) {
                if (identity)
                    *identity = IdentityOfStat(info);
                return true;
            }
        }
        if (waited.elapsed() >= SettleTimeoutMs)
            throw EFOpenError(fileName, QStringLiteral("still being written by another program"));
        QThread::msleep(SettlePollMs);
    }
}

// Parts of a locked register's read: several of its chunks at once, so
// that few cross from one part into the next.
constexpr qsizetype SealedPartSize = 8 * DataFileParts::PartSize;

// The lines, each followed by CR LF, sealed into the file.
void WriteSealedLines(DataSaveFile &file, const SealKeys &keys, LineRuns runs)
{
    Sealer sealer(keys, [&file](const char *data, size_t size) { file.Write(data, size); });
    for (std::span<const RecordLine> run : runs) {
        for (const RecordLine &line : run) {
            sealer.Write(line.constData(), size_t(line.size()));
            sealer.Write("\r\n", 2);
        }
    }
    sealer.Finish();
}

} // namespace

QString DataFileName()
{
    // Not QCoreApplication's cached directory: the link names where the executable is now.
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

QByteArray ReadDataFile(const QString &fileName, FileIdentity *identity, Links links)
{
    struct stat info;
    const FileDescriptor fd(OpenForReading(fileName, &info, links));
    if (identity)
        *identity = IdentityOfStat(info);
    const std::shared_ptr<const SealKeys> keys = RegisterKeysOf(fileName);
    if (!keys)
        return OpenedRegisterBytes(ReadAll(fd.Get(), fileName, info.st_size), nullptr);
    // Unsealed as it is read: the sealed bytes are never held whole.
    GatheredParts plain;
    plain.bytes.reserve(std::min<qint64>(info.st_size, MaximumDataFileSize));
    RegisterOpener opened(keys.get(), plain);
    QByteArray buffer(SealedPartSize, Qt::Uninitialized);
    bool lineEnd = false;
    ReadInParts(fd.Get(), fileName, buffer, opened, &lineEnd);
    (void)opened.Finish(); // gathered whole: never ended early
    return std::move(plain.bytes);
}

QByteArray ReadDataFileStart(const QString &fileName, qsizetype size)
{
    struct stat info;
    const FileDescriptor fd(OpenForReading(fileName, &info));
    QByteArray bytes(size, Qt::Uninitialized);
    bytes.truncate(Fill(fd.Get(), fileName, bytes.data(), size));
    return bytes;
}

QByteArray ReadFinalDataFile(const QString &fileName, FileIdentity *identity, Links links)
{
    const std::shared_ptr<const SealKeys> keys = RegisterKeysOf(fileName);
    QByteArray data;
    std::optional<SealError> refused;
    ReadUntilFinal(fileName, links, identity, [&](int fd, const struct stat &info, bool *lineEnd) {
        data.clear(); // a read that was not final goes before the next
        data = ReadAll(fd, fileName, info.st_size);
        const bool ended = data.isEmpty() || data.endsWith('\n') || data.endsWith('\r');
        *lineEnd = EndsAsFinal(
            keys || LooksSealed(data),
            [&] { data = OpenedRegisterBytes(std::move(data), keys.get()); }, ended, &refused);
        return true;
    });
    if (refused)
        throw *refused;
    return data;
}

uid_t RegisterOwner(const QString &fileName)
{
    struct stat info;
    return ::stat(Native(ResolvedTarget(fileName)).constData(), &info) == 0 ? info.st_uid
                                                                            : ::geteuid();
}

std::optional<QByteArray> ReadRegisterOwnersFile(const QString &path, uid_t owner,
                                                 FileIdentity *identity, Reading reading)
{
    const QString notOwners = QStringLiteral("not a file of the register's owner");
    struct stat entry;
    if (::lstat(Native(path).constData(), &entry) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw EFOpenError(path, SystemErrorDetail("lstat"));
    }
    if (!S_ISREG(entry.st_mode))
        throw EFCreateError(path, QStringLiteral("not a regular file"));
    if (entry.st_uid != owner)
        throw EFCreateError(path, notOwners);
    FileIdentity read;
    QByteArray bytes = reading == Reading::Final ? ReadFinalDataFile(path, &read, Links::Refuse)
                                                 : ReadDataFile(path, &read, Links::Refuse);
    if (read.owner != owner) // put there since it was looked at
        throw EFCreateError(path, notOwners);
    if (identity)
        *identity = read;
    return bytes;
}

bool ReadFinalDataFileInParts(const QString &fileName, DataFileParts &parts, FileIdentity *identity)
{
    QByteArray buffer(DataFileParts::PartSize, Qt::Uninitialized);
    if (parts.TakesLockedBytes())
        return ReadUntilFinal(fileName, Links::Follow, identity,
                              [&](int fd, const struct stat &, bool *lineEnd) {
                                  parts.Restart();
                                  return ReadInParts(fd, fileName, buffer, parts, lineEnd);
                              });
    const std::shared_ptr<const SealKeys> keys = RegisterKeysOf(fileName);
    if (keys)
        buffer.resize(SealedPartSize);
    RegisterOpener opened(keys.get(), parts);
    std::optional<SealError> refused;
    const bool read = ReadUntilFinal(
        fileName, Links::Follow, identity, [&](int fd, const struct stat &, bool *lineEnd) {
            refused.reset();
            opened.Restart();
            if (!ReadInParts(fd, fileName, buffer, opened, lineEnd))
                return false;
            bool handedOn = true;
            *lineEnd = EndsAsFinal(
                opened.Sealed(), [&] { handedOn = opened.Finish(); }, *lineEnd, &refused);
            return handedOn;
        });
    if (refused)
        throw *refused;
    return read;
}

void CheckDataFileWritable(const QString &fileName)
{
    const QByteArray target = Native(ResolvedTarget(fileName));
    struct stat info;
    if (::stat(target.constData(), &info) != 0)
        return; // none yet: it is created
    if (!S_ISREG(info.st_mode))
        throw EFCreateError(fileName, QStringLiteral("not a regular file"));
    if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
        throw EFCreateError(fileName, SystemErrorDetail("access"));
}

bool WriteDataFile(const QString &fileName, const QList<RecordLine> &lines, FileIdentity *identity,
                   SaveGuard *guard)
{
    const std::span<const RecordLine> all(lines.constData(), size_t(lines.size()));
    return WriteDataFile(fileName, LineRuns(&all, 1), identity, guard);
}

bool WriteDataFile(const QString &fileName, LineRuns runs, FileIdentity *identity, SaveGuard *guard)
{
    CheckDataFileWritable(fileName);
    const std::shared_ptr<const SealKeys> keys = RegisterKeysOf(fileName);
    qint64 size = 0;
    for (std::span<const RecordLine> run : runs) {
        for (const RecordLine &line : run)
            size += line.size() + 2;
    }
    if (keys)
        size = Sealer::SealedSize(size);
    if (size >= MaximumDataFileSize)
        throw EWriteError(QStringLiteral("the register would be 2 GiB or larger"));

    DataSaveFile file(fileName);
    if (guard)
        file.BeforeChange(guard->beforeChange);
    if (!file.Open(size, guard ? &guard->merged : nullptr))
        return false;
    if (keys)
        WriteSealedLines(file, *keys, runs);
    else
        file.WriteLines(runs);
    if (guard)
        guard->displaced.clear();
    return file.Commit(identity, guard ? &guard->displaced : nullptr) != DataSaveFile::NotCurrent;
}

void RemoveLeftoverCopies(const QString &fileName)
{
    const QFileInfo target(ResolvedTarget(fileName));
    const QString targetName = target.fileName();
    const QDir directory = target.absoluteDir();
    const QStringList candidates = directory.entryList({u'*' + targetName + QStringLiteral(".*")},
                                                       QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : candidates) {
        if (!IsTemporaryCopyName(name, targetName))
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
