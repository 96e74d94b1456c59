#include "record/siblingguard.h"

#include "record/copynames.h"
#include "record/datafile.h"
#include "record/ownversion.h"
#include "record/registermerge.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>

namespace {

// Where the copies of the versions kept go, one at a time (each takes the
// register's directory lock).
QThreadPool &OwnVersionCopies()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

// Whether every other machine's latest write in `now` is one `then` knows,
// or earlier: no other machine wrote the history since. Each machine's
// clock is compared with itself only.
bool NoMachineWroteSince(const CardHistory &now, const QHash<QByteArray, qint64> &then)
{
    const QHash<QByteArray, qint64> machines = now.Machines();
    const QByteArray here = ThisMachineKey();
    for (auto it = machines.cbegin(); it != machines.cend(); ++it) {
        const auto known = then.constFind(it.key());
        if (it.key() != here && (known == then.cend() || *known < it.value()))
            return false;
    }
    return true;
}

// Whether the history on disk holds, for each card removed from ours and
// each card added, an event that says so and that `then` (the history as
// it was at our version) did not know.
bool WrittenSince(const std::optional<CardHistory> &then, const CardHistory &known,
                  const QList<RecordLine> &removed, const QList<RecordLine> &added)
{
    const auto since = [&](CardHistory::Event event) {
        return [&, event](const RecordLine &line) {
            return known.Latest(line) == event &&
                   known.LatestEventTime(line) != then->LatestEventTime(line);
        };
    };
    return then &&
           std::all_of(removed.cbegin(), removed.cend(), since(CardHistory::Event::Deleted)) &&
           std::all_of(added.cbegin(), added.cend(), since(CardHistory::Event::Saved));
}

} // namespace

SiblingGuard::~SiblingGuard()
{
    if (m_keeping.isValid())
        m_keeping.waitForFinished();
}

void SiblingGuard::Restore(const FileIdentity &identity, const RegisterStamp &stamp,
                           const RecordCollation &collation)
{
    m_ownVersionKey = ::OwnVersionKey(m_fileName);
    m_ownVersionFile = m_ownVersionKey == stamp.Key() ? identity : FileIdentity();
    RestoreUnconfirmed();
    if (m_ownVersionKey.isEmpty())
        Written(identity, stamp, collation);
}

bool SiblingGuard::NeedsALook() const
{
    return m_unconfirmed || AtStake() || m_history.Replaced();
}

bool SiblingGuard::JudgedLater(const QByteArray &stampKey) const
{
    return m_unconfirmed && m_unconfirmed->kept.whole == stampKey;
}

qint64 SiblingGuard::NextDue() const
{
    return m_unconfirmed ? std::max<qint64>(0, m_historyWait.count() - UnconfirmedFor()) : -1;
}

// True when ours was put back beside the file.
bool SiblingGuard::PutBackOwnVersion(const RecordCollation &collation)
{
    if (!StillGuarded())
        return false;
    const FileIdentity current = IdentityOf(m_fileName);
    const FileStamps file = m_copies.ReadFileStamps(collation);
    if (file.whole.Key() == m_ownVersionKey) {
        m_ownVersionFile = current;
        ForgetUnconfirmed();
        return false;
    }
    const std::optional<bool> known = KnownToTheHistory(current, file);
    if (!known)
        return false; // it waits
    const std::optional<ChangeFromOwn> change = CompareWithOwn(file, collation);
    if (!change) { // ours gone or torn
        m_ownVersionKey.clear();
        ForgetUnconfirmed();
        return false;
    }
    const std::optional<Verdict> verdict = Judge(file, *known, *change);
    if (!verdict)
        return false; // it waits
    ForgetUnconfirmed();
    if (*verdict == Verdict::Followed)
        m_history.WriteOtherProgramsChange(change->removed, change->added);
    if (*verdict != Verdict::Sibling) { // it is the version to guard from now on
        ForgetOwn();
        Written(current, file.whole, collation);
        return false;
    }
    PutBack(change->own, change->taken.size());
    return true;
}

// Whether the file's version (or the one that waits to be judged) is known
// to the history, so that it can be judged by it; nothing while it waits.
std::optional<bool> SiblingGuard::KnownToTheHistory(const FileIdentity &current,
                                                    const FileStamps &file)
{
    // Only events another program here wrote since can tell of a version
    // the history does not name (see Judge).
    const bool historyMoved = m_history.Moved();
    const CardHistory &known = m_history.Current();
    if (m_unconfirmed && m_unconfirmed->kept.returned) {
        if (!NoMachineWroteSince(known, m_unconfirmed->machinesThen))
            ForgetUnconfirmed(); // a history came: the version is judged by it
        else if (UnconfirmedFor() < m_historyWait.count())
            return std::nullopt;
    }
    // A version this run wrote while one waits to be judged says nothing of
    // that one; one written by another running copy here does.
    const bool writtenHere =
        m_unconfirmed && (current == m_base.lastWritten ||
                          m_unconfirmed->kept.writtenHere.contains(file.whole.Key()));
    const bool judged = (m_unconfirmed && !m_unconfirmed->kept.returned &&
                         (known.KnowsVersion(m_unconfirmed->kept.whole) ||
                          known.KnowsVersion(m_unconfirmed->kept.withoutProvisional))) ||
                        (!writtenHere && m_copies.FileKnown(file, known));
    if (!judged && (m_unconfirmed || !historyMoved) && StillWaiting(file))
        return std::nullopt;
    return judged;
}

// How the file differs from ours, kept outside the folder; nothing when
// ours is gone or torn.
std::optional<SiblingGuard::ChangeFromOwn>
SiblingGuard::CompareWithOwn(const FileStamps &file, const RecordCollation &collation)
{
    std::optional<QList<RecordLine>> own = ReadOwnVersion(m_fileName, m_ownVersionKey, collation);
    if (!own)
        return std::nullopt;
    ChangeFromOwn change;
    change.own = std::move(*own);
    const QList<RecordLine> fileLines =
        file.ours ? m_base.lines : m_base.ReadFile(m_fileName, collation);
    CardHistory history = m_history.Current();
    history.JoinOwn(m_history.Pending());
    MergeConflictCopy(fileLines, change.own, history, collation, {}, &change.taken);
    change.removed = Difference(change.own, fileLines, collation);
    change.added = Difference(fileLines, change.own, collation);
    return change;
}

// What the file's version is to ours: a successor (its history tells of
// what it took out), another program's change to follow, or a sibling
// that lacks cards of ours; nothing while it waits to be judged.
std::optional<SiblingGuard::Verdict> SiblingGuard::Judge(const FileStamps &file, bool known,
                                                         const ChangeFromOwn &change)
{
    const CardHistory &history = m_history.Current();
    if (!known) {
        // A version whose events are all in the history, saved after ours,
        // though the history does not name it (a save here or elsewhere
        // killed before it could), needs no wait: it is followed at once
        // (an editor may have made the same change since; it counts from
        // now).
        const bool eventsKnown = !m_unconfirmed && change.taken.isEmpty() &&
                                 WrittenSince(ReadOwnVersionHistory(m_fileName, m_ownVersionKey),
                                              history, change.removed, change.added);
        if (!eventsKnown && StillWaiting(file))
            return std::nullopt;
        return Verdict::Followed;
    }
    QHash<QByteArray, qint64> machinesThen;
    if (ReturnedToAnEarlierVersion(m_ownVersionKey, file, history, &machinesThen))
        return StillWaiting(file, &machinesThen) ? std::nullopt : std::optional(Verdict::Followed);
    return change.taken.isEmpty() ? Verdict::Successor : Verdict::Sibling;
}

void SiblingGuard::PutBack(const QList<RecordLine> &own, qsizetype lacking)
{
    std::fprintf(stderr,
                 "chipnote: the register was replaced by a version that lacks %lld of the "
                 "cards saved here; they are merged back\n",
                 static_cast<long long>(lacking));
    WriteDataFile(ConflictCopyNameBeside(m_fileName), own);
    if (const std::optional<CardHistory> events =
            ReadOwnVersionHistory(m_fileName, m_ownVersionKey))
        m_history.KeepReplaced(*events);
    m_history.WriteBackReplaced();
    ForgetOwn();
}

// Whether a version that replaced ours is still at stake: the version kept
// is this machine's, whichever running copy wrote it, so one that another
// copy here kept since is the one to guard now.
bool SiblingGuard::StillGuarded()
{
    const QByteArray kept = AtStake() ? ::OwnVersionKey(m_fileName) : QByteArray();
    if (kept.isEmpty()) {
        m_ownVersionKey.clear();
        ForgetUnconfirmed();
        return false;
    }
    if (kept != m_ownVersionKey) {
        m_ownVersionKey = kept;
        m_ownVersionFile = {};
    }
    return true;
}

// Starts the wait, when none runs yet, and keeps it for a restart; true
// while it is not over. `machinesThen`: see ReturnedToAnEarlierVersion.
bool SiblingGuard::StillWaiting(const FileStamps &file,
                                const QHash<QByteArray, qint64> *machinesThen)
{
    if (!m_unconfirmed) {
        m_unconfirmed.emplace();
        m_unconfirmed->kept = {file.whole.Key(),
                               file.withoutProvisional.Key(),
                               CardHistory::Now(),
                               machinesThen != nullptr,
                               {}};
        if (machinesThen)
            m_unconfirmed->machinesThen = *machinesThen;
        m_unconfirmed->since.start();
        KeepUnconfirmed();
    }
    return UnconfirmedFor() < m_historyWait.count();
}

// How long the version to be judged has waited, in this run or since an
// earlier one first saw it.
qint64 SiblingGuard::UnconfirmedFor() const
{
    return WaitedFor(m_unconfirmed->since, m_unconfirmed->kept.seenSince);
}

void SiblingGuard::KeepUnconfirmed()
{
    const UnconfirmedVersionState state =
        m_unconfirmed ? m_unconfirmed->kept : UnconfirmedVersionState();
    if (state.IsEmpty() && !m_unconfirmedKept)
        return;
    m_unconfirmedKept = !WriteUnconfirmedVersionState(m_fileName, state) || !state.IsEmpty();
}

void SiblingGuard::ForgetUnconfirmed()
{
    m_unconfirmed.reset();
    KeepUnconfirmed();
}

// What an earlier run knew of a version that waits to be judged: the wait
// goes on, and the versions it wrote meanwhile still say nothing of it.
void SiblingGuard::RestoreUnconfirmed()
{
    m_unconfirmed.reset();
    const UnconfirmedVersionState state = ReadUnconfirmedVersionState(m_fileName);
    m_unconfirmedKept = !state.IsEmpty();
    if (state.IsEmpty() || m_ownVersionKey.isEmpty())
        return ForgetUnconfirmed();
    m_unconfirmed.emplace();
    m_unconfirmed->kept = state;
    m_unconfirmed->since.start();
    if (state.returned) {
        const std::optional<CardHistory> then = ReadOwnVersionHistory(m_fileName, m_ownVersionKey);
        if (!then)
            return ForgetUnconfirmed();
        m_unconfirmed->machinesThen = then->Machines();
    }
}

bool SiblingGuard::ReturnedToAnEarlierVersion(const QByteArray &ownKey, const FileStamps &file,
                                              const CardHistory &known,
                                              QHash<QByteArray, qint64> *machinesThen)
{
    const std::optional<CardHistory> then = ReadOwnVersionHistory(m_fileName, ownKey);
    if (!then || !file.KnownTo(*then))
        return false;
    *machinesThen = then->Machines();
    return NoMachineWroteSince(known, *machinesThen);
}

void SiblingGuard::Guard(const RecordCollation &collation)
{
    PutBackOwnVersion(collation);
    if (m_history.Replaced())
        m_history.Current();
    m_history.WriteBackReplaced();
}

// Whether the file is another version than the last one written here.
// Another running copy here may have kept one since this run last did.
bool SiblingGuard::AtStake() const
{
    if (m_ownVersionKey.isEmpty() && ::OwnVersionKey(m_fileName).isEmpty())
        return false;
    const FileIdentity current = IdentityOf(m_fileName);
    return current.exists && !(current == m_ownVersionFile);
}

void SiblingGuard::ForgetOwn()
{
    ForgetOwnVersion(m_fileName, m_ownVersionKey);
    m_ownVersionKey.clear();
    m_ownVersionFile = {};
}

void SiblingGuard::Written(const FileIdentity &written, const RegisterStamp &stamp,
                           const RecordCollation &collation, const SaveDelta &delta)
{
    if (m_unconfirmed) { // that one is judged against the version guarded
        m_unconfirmed->kept.writtenHere.insert(stamp.Key());
        KeepUnconfirmed();
        WrittenMeanwhile(written, collation, delta);
        return;
    }
    m_ownVersionFile = written;
    m_ownVersionKey.clear();
    // Copied on a pool thread, after the save: the user does not wait for it.
    if (std::function<bool()> keep = PrepareOwnVersion(m_fileName, written, stamp)) {
        m_ownVersionKey = stamp.Key();
        m_keeping = QtConcurrent::run(&OwnVersionCopies(), std::move(keep));
    }
}

// While another program's version waits, the one guarded stays the one
// before it, with `delta` made to it and kept at once: cards saved
// meanwhile are not lost to a sibling, and the wait still judges against
// it. Call with the register's directory locked.
void SiblingGuard::WrittenMeanwhile(const FileIdentity &written, const RecordCollation &collation,
                                    const SaveDelta &delta)
{
    if (delta.added.isEmpty() && delta.removed.isEmpty())
        return;
    WaitForCopy();
    const std::optional<QList<RecordLine>> guarded =
        ReadOwnVersion(m_fileName, m_ownVersionKey, collation);
    if (!guarded)
        return; // nothing is guarded any more
    const auto sorted = [&](QList<RecordLine> lines) {
        std::sort(lines.begin(), lines.end(), [&](const RecordLine &a, const RecordLine &b) {
            return collation.Compare(a, b) < 0;
        });
        lines.erase(std::unique(lines.begin(), lines.end(),
                                [&](const RecordLine &a, const RecordLine &b) {
                                    return collation.Compare(a, b) == 0;
                                }),
                    lines.end());
        return lines;
    };
    const QList<RecordLine> lines = UnionOfLines(
        sorted(delta.added), Difference(*guarded, sorted(delta.removed), collation), collation);
    const RegisterStamp stamp = RegisterStamp::Of(lines);
    m_ownVersionFile = {};
    m_ownVersionKey.clear();
    if (KeepOwnVersionLines(m_fileName, lines, stamp, written))
        m_ownVersionKey = stamp.Key();
}

void SiblingGuard::WaitForCopy()
{
    // Those of other registers and sync objects of this run too: the
    // version kept for this register is as written when it is judged.
    OwnVersionCopies().waitForDone();
    if (!m_keeping.isValid())
        return;
    if (!m_keeping.result())
        m_ownVersionKey.clear();
    m_keeping = {};
}
