#include "record/cardhistory.h"

#include "record/conflictcopies.h"
#include "record/localstate.h"
#include "record/posixfile.h"
#include "record/recorderrors.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QMutex>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QByteArrayView Header = "chipnote card history 1";
constexpr qsizetype KeyLength = 32; // hex digits: half a SHA-256
constexpr QByteArrayView CutKey = "00000000000000000000000000000000";
constexpr qint64 MillisecondsPerDay = 24 * 60 * 60 * 1000;

bool IsHexKey(QByteArrayView key)
{
    return key.size() == KeyLength && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

namespace {

// The latest time CardHistory::Now gave out in this run.
std::atomic<qint64> lastGiven{0};

} // namespace

qint64 CardHistory::Now()
{
    std::atomic<qint64> &last = lastGiven;
    qint64 previous = last.load();
    qint64 now;
    do
        now = std::max(QDateTime::currentMSecsSinceEpoch(), previous + 1);
    while (!last.compare_exchange_weak(previous, now));
    return now;
}

QByteArray CardHistory::KeyOf(const RecordLine &line)
{
    return QCryptographicHash::hash(line, QCryptographicHash::Sha256).left(KeyLength / 2).toHex();
}

void CardHistory::Note(const QByteArray &key, Entry entry)
{
    const auto found = m_entries.constFind(key);
    if (found != m_entries.cend()) {
        const Entry &known = *found;
        const bool later =
            entry.time > known.time || (entry.time == known.time && entry.event == Event::Saved);
        if (!later)
            return;
    }
    m_entries.insert(key, entry);
}

void CardHistory::Record(const RecordLine &line, Event event, qint64 time)
{
    Note(KeyOf(line), {event, time});
}

void CardHistory::RecordVersion(const RegisterStamp &stamp, qint64 time)
{
    Note(stamp.Key(), {Event::Version, time});
}

void CardHistory::RecordMachine(const QByteArray &machineKey, qint64 time)
{
    Note(machineKey, {Event::Machine, time});
}

QHash<QByteArray, qint64> CardHistory::Machines() const
{
    QHash<QByteArray, qint64> machines;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (it->event == Event::Machine)
            machines.insert(it.key(), it->time);
    }
    return machines;
}

bool CardHistory::KnowsVersion(const QByteArray &stampKey) const
{
    const auto found = m_entries.constFind(stampKey);
    return found != m_entries.cend() && found->event == Event::Version;
}

std::optional<CardHistory::Event> CardHistory::Latest(const RecordLine &line) const
{
    if (m_entries.isEmpty())
        return std::nullopt;
    const auto found = m_entries.constFind(KeyOf(line));
    if (found == m_entries.cend() || found->event == Event::Version ||
        found->event == Event::Machine ||
        (found->event == Event::Deleted && found->time <= m_cutAt))
        return std::nullopt;
    return found->event;
}

std::optional<qint64> CardHistory::LatestEventTime(const RecordLine &line) const
{
    if (!Latest(line))
        return std::nullopt;
    return m_entries.value(KeyOf(line)).time;
}

void CardHistory::Join(const CardHistory &other)
{
    for (auto it = other.m_entries.cbegin(); it != other.m_entries.cend(); ++it)
        Note(it.key(), it.value());
    m_cutAt = std::max(m_cutAt, other.m_cutAt);
}

CardHistory CardHistory::DeletionsSince(qint64 time) const
{
    CardHistory deletions;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (it->event == Event::Deleted && it->time >= time && it->time > m_cutAt)
            deletions.m_entries.insert(it.key(), it.value());
    }
    return deletions;
}

CardHistory CardHistory::DatedAfter(const CardHistory &known) const
{
    // What this run dated itself (a little ahead of the clock when it
    // counted up within a millisecond) is no clock ahead.
    const qint64 now = std::max(QDateTime::currentMSecsSinceEpoch(), lastGiven.load());
    CardHistory dated;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        Entry entry = it.value();
        const auto found = known.m_entries.constFind(it.key());
        if (found != known.m_entries.cend() && found->time > now && found->time >= entry.time)
            entry.time = std::min(found->time + 1, LatestTime);
        dated.m_entries.insert(it.key(), entry);
    }
    return dated;
}

void CardHistory::KeepLatestVersions(qsizetype count)
{
    QList<qint64> times;
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.event == Event::Version)
            times.append(entry.time);
    }
    if (times.size() <= count)
        return;
    std::nth_element(times.begin(), times.end() - count, times.end());
    const qint64 oldestKept = *(times.end() - count);
    m_entries.removeIf([&](const auto &it) {
        return it.value().event == Event::Version && it.value().time < oldestKept;
    });
}

qsizetype CardHistory::CardEventBound(qsizetype cards)
{
    return std::max(MinimumCardEvents, 4 * cards);
}

void CardHistory::KeepLatestCardEvents(qsizetype count)
{
    const auto isCard = [](const Entry &entry) {
        return entry.event == Event::Deleted || entry.event == Event::Saved;
    };
    QList<qint64> times;
    for (const Entry &entry : std::as_const(m_entries)) {
        if (isCard(entry))
            times.append(entry.time);
    }
    if (times.size() <= count)
        return;
    // The cut goes between times: events at the time of the last one
    // dropped go too, so no card's event is half kept.
    std::nth_element(times.begin(), times.end() - count - 1, times.end());
    const qint64 cut = *(times.end() - count - 1);
    m_entries.removeIf(
        [&](const auto &it) { return isCard(it.value()) && it.value().time <= cut; });
    m_cutAt = std::max(m_cutAt, cut);
}

CardHistory CardHistory::Parse(QByteArrayView bytes)
{
    CardHistory history;
    qsizetype cardEvents = 0;
    for (qsizetype start = 0, end; start < bytes.size(); start = end + 1) {
        end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        QByteArrayView line = bytes.sliced(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1); // an editor's line ends
        // "d <key> <time>"
        if (line.size() < KeyLength + 4 || line[1] != ' ' || line[KeyLength + 2] != ' ')
            continue;
        const char event = line[0];
        const QByteArrayView key = line.sliced(2, KeyLength);
        bool number = false;
        const qint64 time = line.sliced(KeyLength + 3).toLongLong(&number);
        if (!number || time < 0 || time > LatestTime || !IsHexKey(key))
            continue;
        if (event == 'c' && key == CutKey)
            history.m_cutAt = std::max(history.m_cutAt, time);
        else if (event == 'd' || event == 's' || event == 'v' || event == 'm')
            history.Note(key.toByteArray(), {Event(event), time});
        cardEvents += event == 'd' || event == 's';
    }
    // A history is cut only once it holds the bound: a cut in one far
    // smaller (garbage, or a peer's that would void every deletion) is
    // passed over.
    if (cardEvents < MinimumCardEvents / 2)
        history.m_cutAt = -1;
    return history;
}

QByteArray CardHistory::ToBytes(qint64 now) const
{
    // The machines' clocks as each last wrote: the earliest of those seen
    // lately, and this one's, says how old an event is.
    qint64 latestMachine = 0;
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.event == Event::Machine)
            latestMachine = std::max(latestMachine, entry.time);
    }
    const qint64 machineFrom = latestMachine - 2 * KeepDays * MillisecondsPerDay;
    qint64 reference = now;
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.event == Event::Machine && entry.time >= machineFrom)
            reference = std::min(reference, entry.time);
    }
    const qint64 oldest = reference - KeepDays * MillisecondsPerDay;
    const qint64 oldestVersion = reference - VersionKeepDays * MillisecondsPerDay;
    QList<QByteArray> keys;
    keys.reserve(m_entries.size());
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        const bool kept = it->event == Event::Machine   ? it->time >= machineFrom
                          : it->event == Event::Version ? it->time >= oldestVersion
                                                        : it->time >= oldest;
        if (kept)
            keys.append(it.key());
    }
    std::sort(keys.begin(), keys.end());
    QByteArray bytes = Header.toByteArray() + '\n';
    bytes.reserve(bytes.size() + keys.size() * (KeyLength + 18));
    if (m_cutAt >= 0)
        bytes += "c " + CutKey.toByteArray() + ' ' + QByteArray::number(m_cutAt) + '\n';
    for (const QByteArray &key : keys) {
        const Entry &entry = m_entries[key];
        bytes +=
            char(entry.event) + QByteArray(" ") + key + ' ' + QByteArray::number(entry.time) + '\n';
    }
    return bytes;
}

QByteArray CardHistory::Lines() const
{
    QByteArray bytes;
    bytes.reserve(m_entries.size() * (KeyLength + 18));
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        bytes += char(it->event) + QByteArray(" ") + it.key() + ' ' + QByteArray::number(it->time) +
                 '\n';
    }
    return bytes;
}

namespace {

QByteArray ReadOrMakeMachineKey(const QString &path)
{
    QFile kept(path);
    if (IsOwnStateFile(path, 64) && kept.open(QIODevice::ReadOnly)) {
        const QByteArray read = kept.readAll().trimmed();
        if (IsHexKey(read))
            return read;
    }
    QByteArray made(KeyLength / 2, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(made.data()),
                                          made.size() / 4);
    made = made.toHex();
    QSaveFile file(path);
    if (MakeLocalStateDirectory() && file.open(QIODevice::WriteOnly) &&
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        (void)(file.write(made + '\n') == made.size() + 1 && file.commit());
    return made;
}

} // namespace

// Read once for each state folder (one in a run, unless the environment
// names another).
QByteArray ThisMachineKey()
{
    static QMutex mutex;
    static QHash<QString, QByteArray> keys;
    const QString path = LocalStatePath(QString(), QStringLiteral("machine"), QString());
    const QMutexLocker locker(&mutex);
    auto found = keys.find(path);
    if (found == keys.end())
        found = keys.insert(path, ReadOrMakeMachineKey(path));
    return *found;
}

QString CardHistoryFileName(const QString &registerFileName)
{
    const QFileInfo target(ResolvedTarget(registerFileName));
    return target.absoluteDir().filePath(QStringLiteral(".%1.history").arg(target.fileName()));
}

namespace {

uid_t RegisterOwnerOf(const QString &registerFileName)
{
    struct stat info;
    return ::stat(Native(ResolvedTarget(registerFileName)).constData(), &info) == 0 ? info.st_uid
                                                                                    : ::geteuid();
}

// A history file's events, when it is a regular file of `owner`; nullopt
// when it is missing. Throws EFOpenError when it cannot be read and
// EFCreateError when it is not the owner's.
std::optional<CardHistory> ReadOwnHistory(const QString &path, uid_t owner, FileIdentity *identity)
{
    struct stat entry;
    if (::lstat(Native(path).constData(), &entry) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw EFOpenError(path, SystemErrorDetail("lstat"));
    }
    if (!S_ISREG(entry.st_mode))
        throw EFCreateError(path, QStringLiteral("not a regular file"));
    if (entry.st_uid != owner)
        throw EFCreateError(path, QStringLiteral("not a file of the register's owner"));
    const QByteArray bytes = ReadDataFile(path, identity, Links::Refuse);
    if (identity->owner != owner)
        throw EFCreateError(path, QStringLiteral("not a file of the register's owner"));
    return CardHistory::Parse(bytes);
}

} // namespace

CardHistory ReadCardHistory(const QString &registerFileName, QStringList *copies)
{
    const uid_t owner = RegisterOwnerOf(registerFileName);
    const QString path = CardHistoryFileName(registerFileName);
    CardHistory history;
    QStringList paths = ConflictCopyPaths(path);
    paths.prepend(path);
    for (const QString &each : std::as_const(paths)) {
        try {
            FileIdentity identity;
            if (const std::optional<CardHistory> read = ReadOwnHistory(each, owner, &identity))
                history.Join(*read);
        } catch (const RecordFileError &) {
            continue; // adds nothing; a copy left alone
        }
        if (copies && each != path)
            copies->append(each);
    }
    return history;
}

namespace {

bool SameVersion(const FileIdentity &a, const FileIdentity &b)
{
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

void WriteAll(int fd, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t written = ::write(fd, bytes.data(), size_t(bytes.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw EWriteError(SystemErrorDetail("write", written < 0 ? errno : ENOSPC));
        bytes = bytes.sliced(written);
    }
}

QString NewFilePrefix(const QString &path)
{
    return QFileInfo(path).fileName() + QStringLiteral(".new-");
}

// Writes the bytes to a new owner-only file beside `path`, synced; returns
// its path and identity.
QString WriteNewFile(const QString &path, QByteArrayView bytes, FileIdentity *identity)
{
    const QString directory = QFileInfo(path).absolutePath();
    QString name;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        name = directory + u'/' + NewFilePrefix(path) +
               QString::number(QRandomGenerator::system()->generate(), 36);
        fd = ::open(Native(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
        if (fd < 0 && errno != EEXIST)
            throw EFCreateError(path, SystemErrorDetail("open"));
    }
    FileDescriptor file(fd);
    try {
        WriteAll(fd, bytes);
        struct stat info;
        if (::fdatasync(fd) != 0 || ::fstat(fd, &info) != 0)
            throw EWriteError(SystemErrorDetail("fdatasync"));
        *identity = IdentityOfStat(info);
    } catch (...) {
        ::unlink(Native(name).constData());
        throw;
    }
    return name;
}

// Puts `fresh` in place of `path`. Returns true when the file that was
// there now lies at `fresh`, false when there was none or the filesystem
// cannot swap (then it is replaced).
bool PutInPlace(const QString &fresh, const QString &path)
{
    const QByteArray from = Native(fresh);
    const QByteArray to = Native(path);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
        return true;
    const int error = errno;
    if ((error == ENOENT || error == EINVAL || error == ENOSYS) &&
        ::rename(from.constData(), to.constData()) == 0)
        return false;
    ::unlink(from.constData());
    throw EWriteError(SystemErrorDetail("rename", error == ENOENT ? errno : error));
}

// New files of writes that were killed part-way.
void RemoveLeftovers(const QString &path)
{
    const QDir directory = QFileInfo(path).absoluteDir();
    const QStringList names = directory.entryList({NewFilePrefix(path) + u'*'},
                                                  QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        ::unlink(Native(directory.filePath(name)).constData());
}

void SyncDirectory(const QString &path)
{
    const FileDescriptor directory(::open(Native(QFileInfo(path).absolutePath()).constData(),
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() < 0 || (::fsync(directory.Get()) != 0 && errno != EINVAL))
        throw EWriteError(SystemErrorDetail("fsync"));
}

// Joins into `joined` the version that `fresh` names after a swap, when it
// is another program's (not the one read); returns whether it was.
void JoinEvents(CardHistory &joined, const CardHistory &events, EventsFrom from)
{
    if (from == EventsFrom::ThisRun)
        joined.JoinOwn(events);
    else
        joined.Join(events);
}

bool JoinDisplaced(CardHistory &joined, const CardHistory &events, EventsFrom from,
                   const QString &fresh, uid_t owner, const FileIdentity &expected)
{
    FileIdentity displaced;
    bool another = false;
    try {
        const std::optional<CardHistory> replaced = ReadOwnHistory(fresh, owner, &displaced);
        another = replaced && !SameVersion(displaced, expected);
        if (another)
            joined.Join(*replaced);
        JoinEvents(joined, events, from);
    } catch (const RecordFileError &) {
        // not a history of the owner's: let go
    }
    ::unlink(Native(fresh).constData());
    return another;
}

} // namespace

bool AppendCardHistory(const QString &registerFileName, const CardHistory &events,
                       FileIdentity *appended)
{
    const QString path = CardHistoryFileName(registerFileName);
    if (RegisterOwnerOf(registerFileName) != ::geteuid())
        throw EFCreateError(path, QStringLiteral("only the register's owner keeps its history"));
    constexpr int Flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = false;
    FileDescriptor fd(::open(Native(path).constData(), Flags));
    if (fd.Get() < 0 && errno == ENOENT) {
        // The first history: made here, owner-only, header first.
        fd = FileDescriptor(::open(Native(path).constData(), Flags | O_CREAT | O_EXCL, 0600));
        created = fd.Get() >= 0;
        if (!created && errno == EEXIST)
            return false; // another program's, just made: written whole, joined
    }
    if (fd.Get() < 0)
        throw EFCreateError(path, SystemErrorDetail("open"));
    struct stat before;
    if (::fstat(fd.Get(), &before) != 0)
        throw EFCreateError(path, SystemErrorDetail("fstat"));
    if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid())
        throw EFCreateError(path, QStringLiteral("not a file of the register's owner"));
    QByteArray bytes = events.Lines();
    if (created)
        bytes.prepend(Header.toByteArray() + '\n');
    char last = '\n';
    if (before.st_size > 0 && ::pread(fd.Get(), &last, 1, before.st_size - 1) != 1)
        throw EFCreateError(path, SystemErrorDetail("pread"));
    if (last != '\n')
        bytes.prepend('\n'); // a line cut short stays apart from ours
    WriteAll(fd.Get(), bytes);
    struct stat after;
    if (::fdatasync(fd.Get()) != 0 || ::fstat(fd.Get(), &after) != 0)
        throw EWriteError(SystemErrorDetail("fdatasync"));
    struct stat named;
    if (::lstat(Native(path).constData(), &named) != 0 || named.st_dev != after.st_dev ||
        named.st_ino != after.st_ino)
        return false; // replaced meanwhile: what we appended went with the old file
    *appended = IdentityOfStat(after);
    return true;
}

CardHistory SaveCardHistory(const QString &registerFileName, const CardHistory &events,
                            EventsFrom from, qsizetype cardEventBound)
{
    const uid_t owner = RegisterOwnerOf(registerFileName);
    const QString path = CardHistoryFileName(registerFileName);
    if (owner != ::geteuid())
        throw EFCreateError(path, QStringLiteral("only the register's owner keeps its history"));
    RemoveLeftovers(path);
    QStringList copies;
    CardHistory joined = ReadCardHistory(registerFileName, &copies);
    FileIdentity expected;
    if (const std::optional<CardHistory> onDisk = ReadOwnHistory(path, owner, &expected))
        joined.Join(*onDisk);
    JoinEvents(joined, events, from);
    joined.KeepLatestCardEvents(cardEventBound);
    for (int attempt = 0; attempt < 10; ++attempt) {
        FileIdentity written;
        const QString fresh = WriteNewFile(path, joined.ToBytes(), &written);
        if (!PutInPlace(fresh, path) ||
            !JoinDisplaced(joined, events, from, fresh, owner, expected))
            break;
        expected = written; // written again, with what the other held
    }
    SyncDirectory(path);
    for (const QString &copy : copies)
        ::unlink(Native(copy).constData());
    return joined;
}
