/*
 * Keeps a private copy of the register as this machine last wrote it, with the card history that
 * belongs to it, and hands both back by the key of the version's stamp. Each of the two files
 * starts with the same header line, which ties them to one version and one register; the content
 * follows it. A copy comes either from the register's file, opened by PrepareOwnVersion and copied
 * later by the function it returns, or from lines in memory through KeepOwnVersionLines. The
 * history is written first, and when either write fails both files are removed. Readers take a
 * failed check as no version kept.
 */
#include "record/ownversion.h"

#include "record/datasavefile.h"
#include "record/helddirectory.h"
#include "record/localstate.h"
#include "record/posixfile.h"
#include "record/recorderrors.h"
#include "record/registerseal.h"
#include "record/sortedlines.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QByteArrayView Header = "chipnote own version 1 ";
// ReadHeader reads no further than this: a header line that has not ended within 8192 bytes counts
// as none.
constexpr qint64 MaximumHeaderSize = 8192;

QString OwnVersionPath(const QString &registerFileName)
{
    return LocalStatePath(registerFileName, QStringLiteral("own"), QStringLiteral(".txt"));
}

QString OwnHistoryPath(const QString &registerFileName)
{
    return LocalStatePath(registerFileName, QStringLiteral("own"), QStringLiteral(".history"));
}

// Both files go together, whatever version they hold, since one is of no use without the other.
void ForgetAnyOwnVersion(const QString &registerFileName)
{
    for (const QString &path :
         {OwnVersionPath(registerFileName), OwnHistoryPath(registerFileName)}) {
        if (!path.isEmpty())
            ::unlink(Native(path).constData());
    }
}

// The register as the user knows it: a version kept for another register
// that had the folder's device and inode before is not this one's.
QByteArray RegisterName(const QString &registerFileName)
{
    // The encoding also keeps the header line easy to split: a space becomes %20 and a line end
    // %0A, so neither can be taken for a separator. ShownFileName is needed because a path through
    // /proc/self/fd holds a descriptor number, which may differ in the next run.
    return QUrl::toPercentEncoding(ShownFileName(ResolvedTarget(registerFileName)));
}

qint64 Nanoseconds(const timespec &time)
{
    // For example, 2 s and 5 ns give 2000000005.
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// `writtenAt`: the register's mtime, in nanoseconds.
QByteArray HeaderLine(const QString &registerFileName, const RegisterStamp &stamp, qint64 writtenAt)
{
    return Header.toByteArray() + stamp.Key() + ' ' + RegisterName(registerFileName) + ' ' +
           QByteArray::number(writtenAt) + '\n';
}

void Said(const QString &registerFileName, const char *why)
{
    std::fprintf(stderr, "chipnote: the last version written of \"%s\" is not kept: %s\n",
                 qPrintable(ShownFileName(registerFileName)), why);
}

// `size` bytes of `from`, from its start, written on in parts.
bool CopyRest(QFile &from, DataSaveFile &to, qint64 size)
{
    // Parts of 1 MiB keep a large register from being held in memory whole. A source that ends
    // before `size` bytes, because it was cut meanwhile, gives an empty part and so false; bytes
    // added after `size` was taken are not copied.
    constexpr qint64 PartSize = 1 << 20;
    if (!from.seek(0))
        return false;
    for (qint64 left = size; left > 0;) {
        const QByteArray part = from.read(std::min(left, PartSize));
        if (part.isEmpty())
            return false;
        to.Write(part.constData(), size_t(part.size()));
        left -= part.size();
    }
    return true;
}

struct KeptHeader
{
    QByteArray key;
    QByteArray registerName;
    qint64 written = 0; // when the register was written (its mtime, ns)
    qint64 size = 0;    // of the header line, line end included
};

std::optional<KeptHeader> ReadHeader(const QString &path)
{
    const QByteArray start =
        ReadOwnStateFile(path, MaximumDataFileSize + MaximumHeaderSize, MaximumHeaderSize);
    const qsizetype end = start.indexOf('\n');
    if (end < 0 || !start.startsWith(Header))
        return std::nullopt;
    const QList<QByteArray> fields = start.mid(Header.size(), end - Header.size()).split(' ');
    bool number = false;
    // value(2) gives an empty array when there are fewer fields, which fails as a number, so a
    // short line is refused without reading past the list.
    const qint64 written = fields.value(2).toLongLong(&number);
    if (fields.size() != 3 || fields[0].size() != 32 || !number)
        return std::nullopt;
    // The line end is counted in: found at index 90, it gives a size of 91, the offset at which
    // the content starts.
    return KeptHeader{fields[0], fields[1], written, end + 1};
}

// The header, then what `writeRest` writes; returns why it failed, or nothing.
std::optional<std::string> KeepFile(const QString &to, const QByteArray &header, qint64 restSize,
                                    const std::function<bool(DataSaveFile &)> &writeRest)
{
    // Nothing is replaced before Commit(). When the source fails or a step throws, the save file
    // is destroyed uncommitted and the file kept earlier at `to` is still there; removing it is
    // left to the caller.
    try {
        DataSaveFile file(to, DataSaveFile::OwnerOnly);
        // The size covers header and content, as both go into the one file. With no merged version
        // given, there is none that Open() could find changed.
        file.Open(header.size() + restSize);
        file.Write(header.constData(), size_t(header.size()));
        if (!writeRest(file))
            return std::string("its source could not be read");
        file.Commit();
        return std::nullopt;
    } catch (const RecordFileError &error) {
        return error.DetailOrMessage().toStdString();
    }
}

// Keeps the bytes after the header at `to`.
bool KeepBytes(const QString &to, const QByteArray &header, const QByteArray &bytes)
{
    return !KeepFile(to, header, bytes.size(), [&](DataSaveFile &file) {
        file.Write(bytes.constData(), size_t(bytes.size()));
        return true;
    });
}

// History first: a register kept is never newer than its events. Neither stays if either fails.
bool KeepHistoryThenRegister(const QString &registerFileName, const std::function<bool()> &history,
                             const std::function<bool()> &version)
{
    // The version is not even tried once the history has failed. An older pair is removed too, as
    // it is no longer what was last written.
    if (history() && version())
        return true;
    ForgetAnyOwnVersion(registerFileName);
    return false;
}

// Empty when there is no history; nothing unless it is this user's file.
std::optional<QByteArray> ReadOwnHistoryBytes(const QString &registerFileName)
{
    try {
        return ReadRegisterOwnersFile(CardHistoryFileName(registerFileName), ::geteuid())
            .value_or(QByteArray());
    } catch (const RecordFileError &) {
        return std::nullopt;
    }
}

// What follows the header, when it is the version `key` of this register.
std::optional<QByteArray> ReadKept(const QString &path, const QString &registerFileName,
                                   const QByteArray &key)
{
    // Key and register name must both match. As the history carries the same header, one left from
    // another version is refused here as well.
    const std::optional<KeptHeader> header = ReadHeader(path);
    if (!header || header->key != key || header->registerName != RegisterName(registerFileName))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(header->size))
        return std::nullopt;
    return file.readAll();
}

} // namespace

// Splits the work in two: the files are opened and checked now, and the slow copying waits until
// the caller runs the returned function. That function shares ownership of both open files, so it
// still reads these even after a later save has renamed a new file over the name. An empty
// function means that nothing will be kept.
std::function<bool()> PrepareOwnVersion(const QString &registerFileName,
                                        const FileIdentity &written, const RegisterStamp &stamp)
{
    const QString path = OwnVersionPath(registerFileName);
    if (path.isEmpty() || !MakeLocalStateDirectory()) {
        Said(registerFileName, "its folder cannot be made");
        return {};
    }
    auto source = std::make_shared<QFile>();
    // O_NONBLOCK keeps the open from waiting if the name has become a FIFO.
    const int fd = ::open(Native(registerFileName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    // The identity is taken from the open descriptor and not from the name, so what is compared
    // with `written` is the very file that will be copied.
    if (fd < 0 || !source->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) ||
        ::fstat(fd, &info) != 0 || !(IdentityOfStat(info) == written)) {
        // Once QFile has opened the descriptor it closes it itself; only before that must it be
        // closed here.
        if (fd >= 0 && !source->isOpen())
            ::close(fd);
        ForgetAnyOwnVersion(registerFileName);
        Said(registerFileName, "the register changed meanwhile");
        return {};
    }
    const qint64 writtenAt = Nanoseconds(info.st_mtim);
    // Built once and written to both files, which is how a reader knows that they belong together.
    const QByteArray header = HeaderLine(registerFileName, stamp, writtenAt);
    const qint64 size = info.st_size;
    // The history as it is now holds the events up to this version.
    auto history = std::make_shared<QFile>();
    const QString historyName = CardHistoryFileName(registerFileName);
    // O_NOFOLLOW refuses a symbolic link, and the test below anything but a regular file of this
    // user. A history refused is treated as one that does not exist: `history` stays closed.
    const int historyFd =
        ::open(Native(historyName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat historyInfo;
    if (historyFd >= 0 &&
        (!history->open(historyFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) ||
         ::fstat(historyFd, &historyInfo) != 0 || !S_ISREG(historyInfo.st_mode) ||
         historyInfo.st_uid != ::geteuid())) {
        if (!history->isOpen())
            ::close(historyFd);
        history->close();
    }
    // historyInfo is filled only when the history is open. The size is fixed now, so events
    // appended before the copy runs are left out.
    const qint64 historySize = history->isOpen() ? historyInfo.st_size : 0;
    const QString historyPath = OwnHistoryPath(registerFileName);
    return [registerFileName, path, source, historyPath, history, historySize, header, size,
            writtenAt] {
        // Another running copy here may keep a later version meanwhile: the
        // later one stays.
        const DataDirectoryLock lock(registerFileName);
        const std::optional<KeptHeader> kept = ReadHeader(path);
        // With 200 kept and 100 here, the kept version stays and nothing is written; with equal
        // times it is written again.
        if (kept && kept->written > writtenAt)
            return false;
        const auto keep = [&](const QString &to, QFile &from, qint64 bytes) {
            const std::optional<std::string> failed = KeepFile(
                to, header, bytes, [&](DataSaveFile &copy) { return CopyRest(from, copy, bytes); });
            if (failed)
                Said(registerFileName, failed->c_str());
            return !failed;
        };
        const auto keepHistory = [&] {
            // Without a history, one kept for an earlier version has to go. remove() also fails
            // when there was no such file, which is no failure here, hence the second question.
            return history->isOpen() ? keep(historyPath, *history, historySize)
                                     : QFile::remove(historyPath) || !QFile::exists(historyPath);
        };
        return KeepHistoryThenRegister(registerFileName, keepHistory,
                                       [&] { return keep(path, *source, size); });
    };
}

// For a version whose lines are at hand: the content is built in memory and not copied from the
// register's file. `stamp` must be the stamp of these lines, or ReadOwnVersion will refuse what is
// kept here.
bool KeepOwnVersionLines(const QString &registerFileName, const QList<RecordLine> &lines,
                         const RegisterStamp &stamp, const FileIdentity &written)
{
    const QString path = OwnVersionPath(registerFileName);
    const std::optional<QByteArray> history = ReadOwnHistoryBytes(registerFileName);
    // A missing history is an empty array and passes; only one that could not be read stops the
    // version from being kept.
    if (path.isEmpty() || !MakeLocalStateDirectory() || !history) {
        Said(registerFileName, "its folder or the history cannot be read");
        ForgetAnyOwnVersion(registerFileName);
        return false;
    }
    const QByteArray header = HeaderLine(registerFileName, stamp, Nanoseconds(written.modified));
    qsizetype size = 0;
    // Two more bytes a line for CR LF: lines of 10 and 20 bytes reserve 34.
    for (const RecordLine &line : lines)
        size += line.size() + 2;
    QByteArray bytes;
    bytes.reserve(size); // grown line by line, a million cards took seconds
    for (const RecordLine &line : lines)
        bytes.append(line).append("\r\n");
    // Kept as the register is: a locked one sealed.
    if (const std::shared_ptr<const SealKeys> keys = RegisterKeysOf(registerFileName))
        bytes = Seal(*keys, bytes);
    // Its events are all in the history: put back, it is a known version.
    CardHistory version;
    version.RecordVersion(stamp);
    QByteArray events = *history;
    // A last line without its end would otherwise run together with the first event appended here.
    if (!events.isEmpty() && !events.endsWith('\n'))
        events += '\n';
    events += version.Lines();
    if (KeepHistoryThenRegister(
            registerFileName,
            [&] { return KeepBytes(OwnHistoryPath(registerFileName), header, events); },
            [&] { return KeepBytes(path, header, bytes); }))
        return true;
    Said(registerFileName, "it could not be written");
    return false;
}

QByteArray OwnVersionKey(const QString &registerFileName)
{
    const std::optional<KeptHeader> header = ReadHeader(OwnVersionPath(registerFileName));
    // The folder may have held another register before; its version gives an empty key, as if none
    // were kept.
    if (!header || header->registerName != RegisterName(registerFileName))
        return {};
    return header->key;
}

// The version passes three checks: the header must name this key and register, the seal must open
// with the keys now set, and the stamp worked out from the lines must give the same key again.
// Failing one of them gives nothing, and the files are left as they are.
std::optional<QList<RecordLine>> ReadOwnVersion(const QString &registerFileName,
                                                const QByteArray &key,
                                                const RecordCollation &collation)
{
    std::optional<QByteArray> bytes =
        ReadKept(OwnVersionPath(registerFileName), registerFileName, key);
    if (!bytes)
        return std::nullopt;
    try {
        // A register without keys passes a null pointer here.
        bytes = OpenedRegisterBytes(std::move(*bytes), RegisterKeysOf(registerFileName).get());
    } catch (const SealError &) {
        return std::nullopt; // sealed with another passphrase, or torn
    }
    RegisterStamp stamp;
    // The stamp is filled from the content itself, so it does not rely on what the header says.
    QList<RecordLine> lines = SortedUniqueLines(std::move(*bytes), collation, &stamp);
    if (stamp.Key() != key)
        return std::nullopt; // torn, or changed by hand
    return lines;
}

std::optional<CardHistory> ReadOwnVersionHistory(const QString &registerFileName,
                                                 const QByteArray &key)
{
    const std::optional<QByteArray> bytes =
        ReadKept(OwnHistoryPath(registerFileName), registerFileName, key);
    // Nothing kept for this key is not the same as an empty history, which is parsed and returned.
    if (!bytes)
        return std::nullopt;
    return CardHistory::Parse(*bytes);
}

void ForgetOwnVersion(const QString &registerFileName, const QByteArray &key)
{
    const std::optional<KeptHeader> header = ReadHeader(OwnVersionPath(registerFileName));
    // With a key, only that version is forgotten, so one kept since then stays; an empty key
    // forgets whichever is there.
    if (header && (key.isEmpty() || header->key == key))
        ForgetAnyOwnVersion(registerFileName);
}
