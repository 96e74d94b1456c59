/*
 * Keeps one latest event for each key and merges histories by that rule, so reading or joining the
 * same events twice changes nothing. Recorded events reach the disk in two ways: appended as bare
 * lines, or joined with the file and its conflict copies and written whole, which is also what
 * remains when the append returns false. Parse reads both forms. Old events are dropped by age in
 * ToBytes and by number in KeepLatestCardEvents; the latter leaves a cut time behind, and
 * deletions up to it no longer count.
 */
#include "record/cardhistory.h"

#include "record/registerseal.h"

#include "record/copynames.h"
#include "record/datasavefile.h"
#include "record/localstate.h"
#include "record/posixfile.h"
#include "record/recorderrors.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QMutex>
#include <QRandomGenerator>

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

// The latest time CardHistory::Now gave out in this run.
std::atomic<qint64> lastGiven{0};

// "d <key> <time>"
void AppendLine(QByteArray &bytes, char event, const QByteArray &key, qint64 time)
{
    bytes += event + QByteArray(" ") + key + ' ' + QByteArray::number(time) + '\n';
}

} // namespace

qint64 CardHistory::Now()
{
    std::atomic<qint64> &last = lastGiven;
    qint64 previous = last.load();
    qint64 now;
    // When another thread stores a time first, the failed exchange loads that time into `previous`
    // and the loop works out a later one. With the clock at 1000 and 1000 already given out, the
    // result is 1001; a clock set back also only counts up.
    do
        now = std::max(QDateTime::currentMSecsSinceEpoch(), previous + 1);
    while (!last.compare_exchange_weak(previous, now));
    return now;
}

QByteArray CardHistory::KeyOf(const RecordLine &line)
{
    if (const std::shared_ptr<const SealKeys> keys = LockedRegisterKeys())
        return keys->CardKeyOf(line);
    // The first 16 bytes of the hash make the 32 hex digits that IsKey and Parse expect.
    return QCryptographicHash::hash(line, QCryptographicHash::Sha256).left(KeyLength / 2).toHex();
}

bool CardHistory::IsKey(QByteArrayView key)
{
    return key.size() == KeyLength && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The one rule by which events meet, for recording, parsing and joining alike. A deletion and a
// save both at 500 leave the save, whichever comes first, so the order of joining does not change
// a card's result.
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
    // Spares hashing the line when there is nothing to look up.
    if (m_entries.isEmpty())
        return std::nullopt;
    const auto found = m_entries.constFind(KeyOf(line));
    // Version and machine keys share the table with the cards but say nothing of a card. With a
    // cut at 900, a deletion at 900 tells nothing and one at 901 counts; a save counts whatever
    // its time.
    if (found == m_entries.cend() || found->event == Event::Version ||
        found->event == Event::Machine ||
        (found->event == Event::Deleted && found->time <= m_cutAt))
        return std::nullopt;
    return found->event;
}

std::optional<qint64> CardHistory::LatestEventTime(const RecordLine &line) const
{
    // Asking Latest first keeps the two in step: a deletion voided by the cut has no time either.
    if (!Latest(line))
        return std::nullopt;
    return m_entries.value(KeyOf(line)).time;
}

void CardHistory::Join(const CardHistory &other)
{
    for (auto it = other.m_entries.cbegin(); it != other.m_entries.cend(); ++it)
        Note(it.key(), it.value());
    // The later cut holds for both sides, since the side that made it may have dropped a save
    // newer than a deletion the other still has.
    m_cutAt = std::max(m_cutAt, other.m_cutAt);
}

CardHistory CardHistory::DeletionsSince(qint64 time) const
{
    CardHistory deletions;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        // The result starts without a cut of its own, so deletions that this history's cut voids
        // must be left out here; otherwise they would count again in the copy.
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
        // With the clock at 1000, an own event at 1000 and a known one for the same key at 5000,
        // the own one is dated 5001. A known event at 800 is not ahead, so nothing moves.
        // LatestTime caps the result because Parse passes over anything later.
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
    // Only the element at the boundary has to be in its sorted place. Versions as old as the
    // oldest kept stay too, so more than `count` can remain: times 10, 20, 20, 30 with a count of
    // 2 keep 20, 20 and 30.
    std::nth_element(times.begin(), times.end() - count, times.end());
    const qint64 oldestKept = *(times.end() - count);
    m_entries.removeIf([&](const auto &it) {
        return it.value().event == Event::Version && it.value().time < oldestKept;
    });
}

qsizetype CardHistory::CardEventBound(qsizetype cards)
{
    // The factor of four takes over above 25,000 cards: 30,000 cards allow 120,000 events.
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
    // This is the latest time among the events to drop. Times 10, 20, 20, 30 with a count of 2
    // give a cut of 20 and leave only 30, so fewer than `count` can remain.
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
        // A last line without a line end is still read.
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
        if (!number || time < 0 || time > LatestTime || !IsKey(key))
            continue;
        if (event == 'c' && key == CutKey)
            history.m_cutAt = std::max(history.m_cutAt, time);
        else if (event == 'd' || event == 's' || event == 'v' || event == 'm')
            history.Note(key.toByteArray(), {Event(event), time});
        // Counts lines, not cards, so repeated events of one card in an appended file count each
        // time.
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
    // Found first because the window for machines hangs on the latest of them, not on this clock.
    // Without machine entries the window starts before 1970 and `reference` stays `now`.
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
    // Say it is day 1000 here and machines last wrote on days 900 and 50. The window starts at day
    // 100, so the second machine is ignored and dropped; the reference is day 900. Card events
    // before day 500 and versions before day 870 go.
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
    // The hash table's order can differ from run to run; sorting makes equal histories give equal
    // bytes.
    std::sort(keys.begin(), keys.end());
    QByteArray bytes = Header.toByteArray() + '\n';
    bytes.reserve(bytes.size() + keys.size() * (KeyLength + 18));
    if (m_cutAt >= 0)
        AppendLine(bytes, 'c', CutKey.toByteArray(), m_cutAt);
    for (const QByteArray &key : keys)
        AppendLine(bytes, char(m_entries[key].event), key, m_entries[key].time);
    return bytes;
}

// Needs no sorting and no age limit, as Parse takes the latest event for a key wherever it stands.
// The cut is not among these lines; only ToBytes writes it.
QByteArray CardHistory::Lines() const
{
    QByteArray bytes;
    bytes.reserve(m_entries.size() * (KeyLength + 18));
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        AppendLine(bytes, char(it->event), it.key(), it->time);
    return bytes;
}

namespace {

// Throws as ReadRegisterOwnersFile.
std::optional<CardHistory> ReadHistoryFile(const QString &path, uid_t owner, FileIdentity *identity)
{
    const std::optional<QByteArray> bytes = ReadRegisterOwnersFile(path, owner, identity);
    return bytes ? std::optional<CardHistory>(CardHistory::Parse(*bytes)) : std::nullopt;
}

// Only the register's owner keeps its history.
QString OwnersHistoryPath(const QString &registerFileName, uid_t owner)
{
    const QString path = CardHistoryFileName(registerFileName);
    // Both writers come through here before they open the history for writing, so another user,
    // root included, is turned away with nothing changed.
    if (owner != ::geteuid())
        throw EFCreateError(path, QStringLiteral("only the register's owner keeps its history"));
    return path;
}

void JoinEvents(CardHistory &joined, const CardHistory &events, EventsFrom from)
{
    if (from == EventsFrom::ThisRun)
        joined.JoinOwn(events);
    else
        joined.Join(events);
}

QByteArray ReadOrMakeMachineKey(const QString &path)
{
    const QByteArray read = ReadOwnStateFile(path, 64).trimmed();
    // A file that is missing, cut short or otherwise not a key leads to a new key.
    if (CardHistory::IsKey(read))
        return read;
    QByteArray made(KeyLength / 2, Qt::Uninitialized);
    // Fills the 16 bytes as four 32-bit words, so the length must stay a multiple of four. In hex
    // they become the 32 digits that IsKey accepts at the next start.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(made.data()),
                                          made.size() / 4);
    made = made.toHex();
    try {
        if (MakeLocalStateDirectory())
            WriteOwnerOnlyFile(path, made + '\n');
    } catch (const RecordFileError &) {
        // kept for this run only
    }
    return made;
}

} // namespace

// Read once for each state folder (one a run, unless the environment names another).
QByteArray ThisMachineKey()
{
    static QMutex mutex;
    static QHash<QString, QByteArray> keys;
    const QString path = LocalStatePath(QString(), QStringLiteral("machine"), QString());
    // Held while the key is read or made, so that two threads cannot make two keys for one folder.
    // A key that could not be written is remembered here and stays the same for the run.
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

CardHistory ReadCardHistory(const QString &registerFileName, QStringList *copies)
{
    const uid_t owner = RegisterOwner(registerFileName);
    const QString path = CardHistoryFileName(registerFileName);
    CardHistory history;
    QStringList paths = ConflictCopyPaths(path);
    paths.prepend(path);
    for (const QString &each : std::as_const(paths)) {
        try {
            if (const std::optional<CardHistory> read = ReadHistoryFile(each, owner, nullptr))
                history.Join(*read);
        } catch (const RecordFileError &) {
            continue; // adds nothing; a copy left alone
        }
        // Reached only when the read did not throw, so SaveCardHistory never removes a copy whose
        // events were not taken in. The history file itself is kept off the list, as the list is
        // for deletion.
        if (copies && each != path)
            copies->append(each);
    }
    return history;
}

bool AppendCardHistory(const QString &registerFileName, const CardHistory &events,
                       FileIdentity *appended)
{
    const QString path = OwnersHistoryPath(registerFileName, RegisterOwner(registerFileName));
    // Reading is needed for the last byte, and O_APPEND puts each write at the end even if the
    // file has grown. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting on a
    // pipe before the type is checked.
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
    // Asks the open descriptor, not the path, so the type and owner checked are those of the very
    // file written to.
    if (::fstat(fd.Get(), &before) != 0)
        throw EFCreateError(path, SystemErrorDetail("fstat"));
    if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid())
        throw EFCreateError(path, QStringLiteral("not a file of the register's owner"));
    QByteArray bytes = events.Lines();
    if (created)
        bytes.prepend(Header.toByteArray() + '\n');
    // Starts as a line end so that an empty or just created file gets no blank line first.
    char last = '\n';
    if (before.st_size > 0 && ::pread(fd.Get(), &last, 1, before.st_size - 1) != 1)
        throw EFCreateError(path, SystemErrorDetail("pread"));
    if (last != '\n')
        bytes.prepend('\n'); // a line cut short stays apart from ours
    if (!WriteAll(fd.Get(), bytes))
        throw EWriteError(SystemErrorDetail("write"));
    struct stat after;
    // The identity is taken after the write and sync, so it describes the file with our lines in
    // it.
    if (::fdatasync(fd.Get()) != 0 || ::fstat(fd.Get(), &after) != 0)
        throw EWriteError(SystemErrorDetail("fdatasync"));
    struct stat named;
    // The path is looked up again and compared by device and inode, because a sync tool can rename
    // another file over it while ours is open.
    if (::lstat(Native(path).constData(), &named) != 0 || named.st_dev != after.st_dev ||
        named.st_ino != after.st_ino)
        return false; // replaced meanwhile: what we appended went with the old file
    *appended = IdentityOfStat(after);
    return true;
}

CardHistory SaveCardHistory(const QString &registerFileName, const CardHistory &events,
                            EventsFrom from, qsizetype cardEventBound)
{
    constexpr int MaximumAttempts = 10;
    const uid_t owner = RegisterOwner(registerFileName);
    const QString path = OwnersHistoryPath(registerFileName, owner);
    QStringList copies;
    CardHistory joined = ReadCardHistory(registerFileName, &copies);
    FileIdentity merged;
    // Read again to learn the identity of the version being replaced, which ReadCardHistory does
    // not give. Joining it twice does no harm. An error passed over there is thrown here, before
    // anything is written.
    if (const std::optional<CardHistory> onDisk = ReadHistoryFile(path, owner, &merged))
        joined.Join(*onDisk);
    RemoveLeftoverCopies(path);
    // Comes after all that is on disk, since own events are dated against what `joined` already
    // knows.
    JoinEvents(joined, events, from);
    joined.KeepLatestCardEvents(cardEventBound);
    for (int attempt = 1;; ++attempt) {
        const QByteArray bytes = joined.ToBytes();
        DataSaveFile file(path, DataSaveFile::OwnerOnly);
        file.Open(bytes.size(), &merged);
        file.Write(bytes.constData(), size_t(bytes.size()));
        FileIdentity written;
        QString displaced;
        const DataSaveFile::Outcome outcome = file.Commit(&written, &displaced);
        if (outcome == DataSaveFile::Committed)
            break;
        // Another program's version: in place (NotCurrent), or set aside
        // after ours went in (Displaced). Joined, and written again.
        if (attempt == MaximumAttempts)
            throw EFOpenError(path, QStringLiteral("changed by another program meanwhile"));
        // The identity starts empty again because the file may be gone by now; a read fills it
        // with that of the version just joined.
        if (outcome == DataSaveFile::NotCurrent) {
            merged = FileIdentity();
            if (const std::optional<CardHistory> read = ReadHistoryFile(path, owner, &merged))
                joined.Join(*read);
        } else {
            try {
                if (const std::optional<CardHistory> read =
                        ReadHistoryFile(displaced, owner, nullptr))
                    joined.Join(*read);
            } catch (const RecordFileError &) {
                // not a history of the owner's: let go
            }
            ::unlink(Native(displaced).constData());
            // Our file is in place now, so the next attempt replaces that one, not the version set
            // aside.
            merged = written;
        }
        // The version just joined may hold an event for the same card dated ahead of this clock,
        // which would beat ours; joining again moves ours after it.
        JoinEvents(joined, events, from);
    }
    // Removed only once the joined history is in place, so a failure before leaves their events on
    // disk. A copy that cannot be removed is joined again next time, without effect.
    for (const QString &copy : copies)
        ::unlink(Native(copy).constData());
    return joined;
}
