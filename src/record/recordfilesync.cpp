#include "record/recordfilesync.h"

#include "record/conflictcopies.h"
#include "record/datasavefile.h"
#include "record/ownversion.h"
#include "record/recorderrors.h"
#include "record/registermerge.h"
#include "record/sortedlines.h"
#include "record/waitingcopies.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QThread>
#include <QThreadPool>

#include <cstdio>

#include <algorithm>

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

} // namespace

void RecordFileSync::Open(RecordStore &store, const QString &fileName)
{
    WaitForOwnVersion();
    ThisMachineKey(); // made now, not in the middle of a save
    {
        const DataDirectoryLock lock(fileName);
        RemoveLeftoverCopies(fileName);
    }
    m_base.clear();
    m_identity = FileIdentity();
    m_baseStamp.reset();
    m_baseBytes.reset();
    m_deletedLines.clear();
    store.Replace({});
    if (!DataFileExists(fileName))
        return;
    FileIdentity identity;
    RegisterStamp stamp;
    QByteArray bytes = ReadDataFile(fileName, &identity);
    m_baseBytes = FileFingerprint::Of(bytes);
    store.Replace(SortedUniqueLines(std::move(bytes), store.Collation(), &stamp));
    m_base = store.Lines();
    m_identity = identity;
    m_baseStamp = stamp;
    m_knownHistoryIdentity = IdentityOf(CardHistoryFileName(fileName));
    m_historyWholeSize = m_knownHistoryIdentity.size;
    m_knownHistory = ReadCardHistory(fileName);
    m_replacedHistory = {};
    m_ownVersionKey = OwnVersionKey(fileName);
    m_ownVersionFile = m_ownVersionKey == stamp.Key() ? identity : FileIdentity();
    RestoreUnconfirmed(fileName);
    // A machine that has not written the register yet guards the version
    // it read: another program's change of it is then judged too.
    if (m_ownVersionKey.isEmpty())
        OwnVersionWritten(fileName, identity, stamp, store.Collation());
    RestoreWaitingCopies(fileName);
}

// What an earlier run knew of copies that wait: the wait goes on from where
// it was, and the cards it took for now stay provisional.
void RecordFileSync::RestoreWaitingCopies(const QString &fileName)
{
    m_waitingCopies.clear();
    m_provisional.clear();
    m_keptWaiting = ReadWaitingCopiesState(fileName);
    // Without a copy beside the register, nothing waits: what is kept is
    // stale (a folder that took an old one's place), and goes.
    if (!m_keptWaiting.IsEmpty() && ConflictCopyPaths(fileName).isEmpty())
        return ForgetWaitingCopies(fileName);
    m_restoredSeen = m_keptWaiting.seenSince;
    m_dependsOn = m_keptWaiting.dependsOn;
    m_provisionalKeys = m_keptWaiting.provisionalKeys;
}

// No copy waits any more: nothing is provisional, here or on disk.
void RecordFileSync::ForgetWaitingCopies(const QString &fileName)
{
    m_waitingCopies.clear();
    m_provisional.clear();
    m_provisionalKeys.clear();
    m_restoredSeen.clear();
    m_dependsOn.clear();
    KeepWaitingCopies(fileName);
}

// Writes what a restart needs to know of the copies that wait, when it
// changed. Before the register that holds their cards, so that no kill
// leaves such a card unknown as provisional.
void RecordFileSync::KeepWaitingCopies(const QString &fileName)
{
    WaitingCopiesState state;
    for (const WaitingCopy &copy : std::as_const(m_waitingCopies))
        state.seenSince.insert(copy.stampKey, copy.seenSince);
    if (!state.seenSince.isEmpty()) {
        state.provisionalKeys = m_provisionalKeys;
        state.dependsOn = m_dependsOn;
    }
    if (state == m_keptWaiting)
        return;
    if (WriteWaitingCopiesState(fileName, state))
        m_keptWaiting = std::move(state);
}

qint64 RecordFileSync::WaitedFor(const WaitingCopy &copy)
{
    return std::max(copy.since.elapsed(), CardHistory::Now() - copy.seenSince);
}

namespace {

FileIdentity StatIdentity(const QString &fileName)
{
    const FileIdentity identity = IdentityOf(fileName);
    if (identity.error != 0)
        throw EFOpenError(fileName, SystemErrorDetail("stat", identity.error));
    return identity;
}

// The store follows the saved register by itself, when no one else makes
// it follow.
void ApplyToStore(RecordStore &store, const SavedRegister &saved)
{
    if (const auto *merged = std::get_if<MergedRegister>(&saved))
        store.Replace(merged->lines);
    else
        std::get<CardChangePlan>(saved).ApplyTo(store);
}

std::optional<CardChangePlan> PlanOf(const RecordStore &store,
                                     const std::optional<CardChange> &change)
{
    if (!change)
        return std::nullopt;
    return CardChangePlan::Of(store, *change);
}

} // namespace

// A save that merges: the register to write, the store with the change made
// and what was merged into it, and the base it was merged from.
struct RecordFileSync::Merging
{
    Merging(const RecordStore &from, const QList<RecordLine> &fromBase,
            const std::optional<CardChangePlan> &plan)
        : store(from), base(fromBase)
    {
        if (plan)
            plan->ApplyTo(store);
    }
    RecordStore store;
    QList<RecordLine> base;
};

// One save under way: what it saves (the card change planned once, against
// the store as it is until the save is done), what it merged so far and the
// version of the file it was merged with.
struct RecordFileSync::SaveRun
{
    RecordStore &store;
    const QString &fileName;
    const std::optional<CardChangePlan> plan;
    const ApplySaved &apply;
    CardHistory events;         // the save's: cards deleted, replaced and saved
    bool eventsWritten = false; // they are in the history file
    CopyMerge copies = {};
    SaveGuard guard = {};
    std::optional<Merging> merging = {}; // made once anything is merged
    ConflictCopies displaced = {};       // other programs' versions met while saving
    QList<RecordLine> provisional = {};  // cards of waiting copies in this attempt
    bool merged = false;
};

// The file's lines merged into the register: the base for the merge is the
// merging base, minus the card just saved, which counts as added even when
// the base held it. The base becomes the file's lines, the version the
// register now builds on.
void RecordFileSync::MergeFile(Merging &merging, const QString &fileName,
                               const std::optional<CardChangePlan> &plan,
                               FileIdentity *identity) const
{
    MergeLinesOf(merging, ReadFinalDataFile(fileName, identity), plan);
}

void RecordFileSync::MergeLinesOf(Merging &merging, const QByteArray &bytes,
                                  const std::optional<CardChangePlan> &plan) const
{
    const RecordCollation &collation = merging.store.Collation();
    QList<RecordLine> file = SortedUniqueLines(bytes, collation);
    QList<RecordLine> &base = merging.base;
    if (plan) {
        const auto equalToSaved = std::lower_bound(
            base.cbegin(), base.cend(), plan->line,
            [&](const RecordLine &a, const RecordLine &b) { return collation.Compare(a, b) < 0; });
        if (equalToSaved != base.cend() && collation.Compare(*equalToSaved, plan->line) == 0)
            base.erase(equalToSaved);
    }
    merging.store.Replace(MergeLines(base, merging.store.Lines(), file, collation));
    base = std::move(file);
}

bool RecordFileSync::Save(RecordStore &store, const QString &fileName, const CardChange &change,
                          const ApplySaved &apply)
{
    return SaveRegister(store, fileName, change, apply);
}

bool RecordFileSync::SaveConflictCopies(RecordStore &store, const QString &fileName,
                                        const ApplySaved &apply)
{
    if (m_unconfirmed || OwnVersionAtStake(fileName) || HistoryReplaced(fileName)) {
        WaitForOwnVersion(); // not under the lock: the copy takes it
        const DataDirectoryLock lock(fileName);
        GuardAgainstSiblings(fileName, store.Collation());
    }
    if (!HasNewConflictCopies(fileName, m_handledCopies)) {
        // A copy that waited is gone (merged and removed elsewhere).
        ForgetWaitingCopies(fileName);
        JoinHistoryCopies(fileName);
        return false;
    }
    return SaveRegister(store, fileName, std::nullopt, apply);
}

// Conflict copies of the history alone are joined into it and removed; each
// version of one once in a run, also when it cannot be removed or read.
void RecordFileSync::JoinHistoryCopies(const QString &fileName)
{
    const QStringList paths = ConflictCopyPaths(CardHistoryFileName(fileName));
    QList<FileIdentity> found;
    for (const QString &path : paths) {
        const FileIdentity identity = IdentityOf(path);
        if (!m_handledHistoryCopies.contains(identity))
            found.append(identity);
    }
    if (found.isEmpty())
        return;
    const DataDirectoryLock lock(fileName);
    WriteEvents(fileName, {});
    m_handledHistoryCopies += found;
}

// The file holds the new register: the store is changed to hold it too, and
// it becomes the base. The old base is let go first, so that a store whose
// lines it shared changes them in place rather than copying them all.
// Without anything merged, the file holds the store with the planned change.
void RecordFileSync::Saved(const SaveRun &run, const FileIdentity &written,
                           const RegisterStamp &stamp)
{
    m_baseStamp = stamp;
    m_baseBytes.reset();
    m_deletedLines.clear();
    m_base = {};
    const SavedRegister saved = run.merging
                                    ? SavedRegister(MergedRegister{run.merging->store.Lines()})
                                    : SavedRegister(*run.plan);
    if (run.apply)
        run.apply(saved);
    else
        ApplyToStore(run.store, saved);
    m_base = run.store.Lines();
    m_identity = written;
    m_lastWritten = written;
}

// The file holds the register being saved, and the version another program
// put in its place at that moment lies beside it: that version, a successor
// of the one merged, is merged three ways, and the register on disk becomes
// the base for what follows. Only a plain register of the register's owner
// is merged (see ConflictCopies); anything else stays beside it, unmerged,
// and false is returned.
bool RecordFileSync::MergeDisplaced(Merging &merging, const QString &fileName,
                                    const QString &displaced,
                                    const std::optional<CardChangePlan> &plan,
                                    ConflictCopies &displacedCopies) const
{
    FileIdentity identity;
    const std::optional<QByteArray> bytes = ReadDisplacedVersion(fileName, displaced, &identity);
    if (!bytes)
        return false;
    QList<RecordLine> onDisk = merging.store.Lines();
    MergeLinesOf(merging, *bytes, plan);
    merging.base = std::move(onDisk);
    displacedCopies.paths.append(displaced);
    displacedCopies.identities.append(identity);
    return true;
}

// How each copy is merged: by the history when both its version and the
// file's are in it (so are the events up to them); otherwise as additions,
// for now while it waits for the other side's history, for good once it has
// waited long enough. Forgets the copies that are gone.
QList<RecordFileSync::CopyState>
RecordFileSync::JudgeCopiesAndTimeTheirWaits(const ConflictCopies &copies, const FileStamps &file,
                                             const CardHistory &history, QList<qint64> *seenSince)
{
    m_waitingCopies.removeIf(
        [&](const WaitingCopy &copy) { return !copies.identities.contains(copy.identity); });
    QList<CopyState> states;
    const bool fileKnown = FileKnown(file, history);
    for (qsizetype i = 0; i < copies.paths.size(); ++i) {
        const RegisterStamp copyStamp = RegisterStamp::Of(copies.linesOf[i]);
        const QByteArray stampKey = copyStamp.Key();
        const bool copyKnown =
            history.KnowsVersion(copyStamp) ||
            history.KnowsVersion(WithoutProvisional(copyStamp, copies.linesOf[i]));
        if (fileKnown && copyKnown) {
            states.append(CopyState::Known);
            seenSince->append(0);
            continue;
        }
        auto waiting = std::find_if(
            m_waitingCopies.begin(), m_waitingCopies.end(),
            [&](const WaitingCopy &copy) { return copy.identity == copies.identities[i]; });
        if (waiting == m_waitingCopies.end()) {
            const qint64 seen = m_restoredSeen.value(stampKey, CardHistory::Now());
            m_waitingCopies.append({copies.identities[i], stampKey, {}, seen});
            m_waitingCopies.back().since.start();
            waiting = m_waitingCopies.end() - 1;
        }
        seenSince->append(waiting->seenSince);
        states.append(WaitedFor(*waiting) >= m_historyWait.count() ? CopyState::Unknown
                                                                   : CopyState::Waiting);
    }
    return states;
}

// The conflict copies beside the file and the history to merge them by.
RecordFileSync::CopyMerge RecordFileSync::ReadCopies(const QString &fileName,
                                                     const RecordStore &store,
                                                     const CardHistory &events)
{
    CopyMerge merge;
    merge.copies = ReadConflictCopies(fileName, store.Collation(), m_handledCopies);
    m_handledCopies += merge.copies.passedOver;
    if (merge.copies.IsEmpty()) {
        ForgetWaitingCopies(fileName);
        return merge;
    }
    merge.history = ReadCardHistory(fileName);
    // Without any history on disk, no side has one to wait for.
    const bool kept = !merge.history.IsEmpty();
    merge.history.JoinOwn(events);
    if (kept) {
        merge.file = ReadFileStamps(fileName, store.Collation());
        merge.fileKnown = FileKnown(merge.file, merge.history);
        merge.states =
            JudgeCopiesAndTimeTheirWaits(merge.copies, merge.file, merge.history, &merge.seenSince);
    } else {
        merge.states = QList<CopyState>(merge.copies.paths.size(), CopyState::Unknown);
        merge.seenSince = QList<qint64>(merge.copies.paths.size(), CardHistory::Now());
    }
    QList<qsizetype> done;
    for (qsizetype i = 0; i < merge.states.size(); ++i) {
        if (merge.states[i] != CopyState::Waiting)
            done.append(i);
    }
    merge.done = merge.copies.Only(done);
    // Written while a copy waits, the register builds on the file: when the
    // history does not know the file, its version is what it depends on.
    if (!merge.states.contains(CopyState::Waiting) || merge.fileKnown)
        m_dependsOn.clear();
    else if (!merge.file.ours || m_dependsOn.isEmpty())
        m_dependsOn = merge.file.withoutProvisional.Key();
    // Cards an earlier run took for now are known by key: found in the
    // store once a copy is merged by the history.
    if (!m_provisionalKeys.isEmpty() && merge.states.contains(CopyState::Known)) {
        for (const RecordLine &line : store.Lines()) {
            if (m_provisionalKeys.contains(CardHistory::KeyOf(line)))
                m_provisional.insert(line);
        }
    }
    return merge;
}

// The lines with the copies merged in; the cards taken from copies that
// wait for history go to `provisional`. A copy merged as additions brings
// back no card deleted since this run first looked at it: the user saw it
// added and deleted it.
QList<RecordLine> RecordFileSync::MergeCopies(const CopyMerge &merge, QList<RecordLine> lines,
                                              const RecordCollation &collation,
                                              QList<RecordLine> *provisional,
                                              QList<RecordLine> *kept) const
{
    for (qsizetype i = 0; i < merge.copies.paths.size(); ++i) {
        const bool known = merge.states[i] == CopyState::Known;
        const bool waiting = merge.states[i] == CopyState::Waiting;
        if (known) {
            lines = MergeConflictCopy(lines, merge.copies.linesOf[i], merge.history, collation,
                                      m_provisional);
            continue;
        }
        lines = MergeConflictCopy(lines, merge.copies.linesOf[i],
                                  merge.history.DeletionsSince(merge.seenSince[i]), collation, {},
                                  waiting ? provisional : kept);
    }
    return lines;
}

// Whether a save would change nothing: the copies all wait for history,
// merging them changes nothing, and the file is the one last read or
// written. A waiting copy is merged once, not at every look.
bool RecordFileSync::NothingToMerge(const CopyMerge &copies, const RecordStore &store,
                                    const QString &fileName) const
{
    return copies.done.IsEmpty() && IdentityOf(fileName) == m_identity &&
           MergeCopies(copies, store.Lines(), store.Collation(), nullptr) == store.Lines();
}

// The register is on disk: copies merged for good go, the others stay
// beside it, and the cards taken from them are remembered as provisional.
void RecordFileSync::RemoveCopiesMerged(const QString &fileName, const CopyMerge &merge,
                                        const ConflictCopies &displaced)
{
    m_handledCopies += RemoveConflictCopies(merge.done);
    m_handledCopies += RemoveConflictCopies(displaced);
    m_waitingCopies.removeIf(
        [&](const WaitingCopy &copy) { return merge.done.identities.contains(copy.identity); });
    if (m_waitingCopies.isEmpty())
        ForgetWaitingCopies(fileName);
    else
        KeepWaitingCopies(fileName);
}

// The cards of waiting copies about to be written count as provisional
// from now on, also for a later run.
void RecordFileSync::TakenForNow(const QString &fileName, const QList<RecordLine> &provisional)
{
    for (const RecordLine &line : provisional) {
        m_provisional.insert(line);
        m_provisionalKeys.insert(CardHistory::KeyOf(line));
    }
    KeepWaitingCopies(fileName);
}

RegisterStamp RecordFileSync::BaseStamp()
{
    if (!m_baseStamp)
        m_baseStamp = RegisterStamp::Of(m_base);
    return *m_baseStamp;
}

// The stamp of the store with the change made, card by card from the base's
// when it is known.
RegisterStamp RecordFileSync::StampOfChange(const RecordStore &store, const CardChangePlan &plan)
{
    RegisterStamp stamp;
    if (m_baseStamp) {
        stamp = *m_baseStamp;
        for (const RecordLine &line : std::as_const(m_deletedLines))
            stamp.Remove(line);
    } else {
        stamp = RegisterStamp::Of(store.Lines());
    }
    if (plan.removed)
        stamp.Remove(store.Get(*plan.removed));
    if (plan.insertedAt)
        stamp.Add(plan.line);
    return stamp;
}

// The stamp of the file as it is now, and the same without the cards taken
// for now from waiting copies (see Provisional).
RecordFileSync::FileStamps RecordFileSync::ReadFileStamps(const QString &fileName,
                                                          const RecordCollation &collation)
{
    const FileIdentity current = IdentityOf(fileName);
    if (!current.exists)
        return {}; // no register yet: the empty one
    const bool ours = current == m_identity;
    FileStamps stamps;
    stamps.ours = ours;
    if (ours)
        stamps.whole = BaseStamp();
    if (ours && m_provisional.isEmpty() && m_provisionalKeys.isEmpty()) {
        stamps.withoutProvisional = stamps.whole;
        return stamps;
    }
    const QList<RecordLine> lines =
        ours ? m_base : SortedUniqueLines(ReadFinalDataFile(fileName), collation);
    if (!ours)
        stamps.whole = RegisterStamp::Of(lines);
    stamps.withoutProvisional = WithoutProvisional(stamps.whole, lines);
    return stamps;
}

// Whether the history holds the events up to the file's version: those of
// the version it was built on while copies wait (when it is ours), or its
// own, with or without the cards taken for now.
bool RecordFileSync::FileKnown(const FileStamps &file, const CardHistory &history) const
{
    if (file.ours && !m_dependsOn.isEmpty())
        return history.KnowsVersion(m_dependsOn);
    return history.KnowsVersion(file.whole) || history.KnowsVersion(file.withoutProvisional);
}

// A union written while a copy waited holds cards whose events may not be
// in the history yet: its events are those of the version without them.
RegisterStamp RecordFileSync::WithoutProvisional(RegisterStamp stamp,
                                                 const QList<RecordLine> &lines)
{
    if (m_provisional.isEmpty() && m_provisionalKeys.isEmpty())
        return stamp;
    for (const RecordLine &line : lines) {
        if (Provisional(line))
            stamp.Remove(line);
    }
    return stamp;
}

// Whether the card was taken for now from a waiting copy, in this run or
// an earlier one (then known by key, and found by it once).
bool RecordFileSync::Provisional(const RecordLine &line)
{
    if (m_provisional.contains(line))
        return true;
    if (m_provisionalKeys.isEmpty() || !m_provisionalKeys.contains(CardHistory::KeyOf(line)))
        return false;
    m_provisional.insert(line);
    return true;
}

std::optional<QString> RecordFileSync::TakeHistoryProblem()
{
    if (!m_historyProblem || m_historyProblemTaken)
        return std::nullopt;
    m_historyProblemTaken = true;
    return m_historyProblem;
}

qint64 RecordFileSync::NextWaitingCopy() const
{
    qint64 next = -1;
    if (m_unconfirmed)
        next = std::max<qint64>(0, m_historyWait.count() - UnconfirmedFor());
    for (const WaitingCopy &copy : m_waitingCopies) {
        const qint64 left = std::max<qint64>(0, m_historyWait.count() - WaitedFor(copy));
        next = next < 0 ? left : std::min(next, left);
    }
    return next;
}

void RecordFileSync::Adopt(const QList<RecordLine> &fileLines, const FileIdentity &identity,
                           const RegisterStamp &stamp, const RecordCollation &collation,
                           const std::optional<FileFingerprint> &bytes)
{
    m_base = fileLines;
    m_identity = identity;
    m_baseStamp = stamp;
    m_baseBytes = bytes;
    // The store is the base without the cards deleted here that it holds,
    // matched as the merge matches them, letter case aside: each is kept as
    // the base spells it, so the stamp drops the bytes the file has.
    auto before = [&](const RecordLine &a, const RecordLine &b) {
        return collation.Compare(a, b) < 0;
    };
    QList<RecordLine> stillDeleted;
    for (const RecordLine &line : std::as_const(m_deletedLines)) {
        const auto found = std::lower_bound(m_base.cbegin(), m_base.cend(), line, before);
        if (found != m_base.cend() && collation.Compare(*found, line) == 0)
            stillDeleted.append(*found);
    }
    m_deletedLines = std::move(stillDeleted);
}

void RecordFileSync::NoteCardsPutBack(const QString &fileName, const QList<RecordLine> &fileLines,
                                      const RegisterStamp &stamp, const RecordCollation &collation)
{
    if (!m_waitingCopies.isEmpty() || !ConflictCopyPaths(fileName).isEmpty())
        return;
    const auto deleted = [&](const CardHistory &history, const RecordLine &line) {
        return history.Latest(line) == CardHistory::Event::Deleted ||
               m_pendingEvents.Latest(line) == CardHistory::Event::Deleted;
    };
    QList<RecordLine> putBack;
    for (const RecordLine &line : Difference(fileLines, m_base, collation)) {
        if (deleted(m_knownHistory, line))
            putBack.append(line);
    }
    if (putBack.isEmpty())
        return;
    WaitForOwnVersion(); // the version kept is as written when it is read
    // As the history is now: another running copy here may have saved the
    // cards since.
    const CardHistory &known = CurrentHistory(fileName);
    putBack.removeIf([&](const RecordLine &line) { return !deleted(known, line); });
    if (putBack.isEmpty())
        return;
    // A version the history knows comes with its events (or is a sibling's,
    // see PutBackOwnVersion), unless it is one from before ours.
    const QByteArray ownKey = OwnVersionKey(fileName);
    QHash<QByteArray, qint64> machinesThen;
    if (known.KnowsVersion(stamp) && !ownKey.isEmpty() &&
        !ReturnedToAnEarlierVersion(fileName, ownKey, {stamp, stamp, false}, known, &machinesThen))
        return;
    const qint64 now = CardHistory::Now(); // one time for all: a clock that runs ahead of none
    for (const RecordLine &line : std::as_const(putBack))
        m_pendingEvents.Record(line, CardHistory::Event::Saved, now);
}

void RecordFileSync::Deleted(const RecordLine &line)
{
    m_pendingEvents.Record(line, CardHistory::Event::Deleted);
    m_deletedLines.append(line);
}

CardHistory RecordFileSync::EventsOf(const std::optional<CardChangePlan> &plan,
                                     const RecordStore &store) const
{
    CardHistory events = m_pendingEvents;
    if (plan) {
        if (plan->removed && store.Get(*plan->removed) != plan->line)
            events.Record(store.Get(*plan->removed), CardHistory::Event::Deleted);
        events.Record(plan->line, CardHistory::Event::Saved);
    }
    return events;
}

// The history as it is on disk now: read again only when its file changed
// since this run last read or wrote it (another running copy saved).
const CardHistory &RecordFileSync::CurrentHistory(const QString &fileName)
{
    const FileIdentity onDisk = IdentityOf(CardHistoryFileName(fileName));
    if (!(onDisk == m_knownHistoryIdentity)) {
        m_knownHistoryIdentity = onDisk;
        CardHistory read = ReadCardHistory(fileName);
        const auto lost = [&](const QByteArray &key) {
            return !key.isEmpty() && m_knownHistory.KnowsVersion(key) && !read.KnowsVersion(key);
        };
        if (lost(m_ownVersionKey) || (m_baseStamp && lost(m_baseStamp->Key())))
            m_replacedHistory.Join(m_knownHistory);
        m_knownHistory = std::move(read);
    }
    return m_knownHistory;
}

// Guards the last version this machine wrote (see Save). Once the file is
// another version and the history knows it, either every card of ours it
// lacks was deleted (a successor: ours is no longer needed), or ours is put
// back beside it as a conflict copy, and true is returned. A version the
// history does not know (an editor's, or one whose history has not come
// yet), or one from before ours that came back with no machine writing
// since (an editor's undo, a restored backup), keeps ours guarded, through
// later saves too, for the history wait: should a history come that
// tells otherwise, it is judged so; otherwise another program made the
// change, and it is followed (see FollowAnotherProgram). Call with the
// register's directory locked. Throws EFOpenError, EFCreateError or
// EWriteError, keeping ours, when the file or the copy cannot be read or
// written.
bool RecordFileSync::PutBackOwnVersion(const QString &fileName, const RecordCollation &collation)
{
    if (!OwnVersionStillGuarded(fileName))
        return false;
    const FileIdentity current = IdentityOf(fileName);
    const FileStamps file = ReadFileStamps(fileName, collation);
    if (file.whole.Key() == m_ownVersionKey) {
        m_ownVersionFile = current;
        ForgetUnconfirmed(fileName);
        return false;
    }
    const std::optional<bool> known = KnownToTheHistory(fileName, current, file);
    if (!known)
        return false; // it waits
    const std::optional<ChangeFromOwn> change = CompareWithOwn(fileName, file, collation);
    if (!change) { // ours gone or torn
        m_ownVersionKey.clear();
        ForgetUnconfirmed(fileName);
        return false;
    }
    const std::optional<Verdict> verdict = Judge(fileName, file, *known, *change);
    if (!verdict)
        return false; // it waits
    ForgetUnconfirmed(fileName);
    if (*verdict == Verdict::Followed)
        FollowAnotherProgram(fileName, change->removed, change->added);
    if (*verdict != Verdict::Sibling) { // it is the version to guard from now on
        ForgetOwn(fileName);
        OwnVersionWritten(fileName, current, file.whole, collation);
        return false;
    }
    PutBack(fileName, change->own, change->taken.size());
    return true;
}

// Whether the file's version (or the one that waits to be judged) is known
// to the history, so that it can be judged by it; nothing while it waits.
std::optional<bool> RecordFileSync::KnownToTheHistory(const QString &fileName,
                                                      const FileIdentity &current,
                                                      const FileStamps &file)
{
    // Only events another program here wrote since can tell of a version
    // the history does not name (see Judge).
    const bool historyMoved =
        !(IdentityOf(CardHistoryFileName(fileName)) == m_knownHistoryIdentity);
    const CardHistory &known = CurrentHistory(fileName);
    if (m_unconfirmed && m_unconfirmed->kept.returned) {
        if (!NoMachineWroteSince(known, m_unconfirmed->machinesThen))
            ForgetUnconfirmed(fileName); // a history came: the version is judged by it
        else if (UnconfirmedFor() < m_historyWait.count())
            return std::nullopt;
    }
    // A version this run wrote while one waits to be judged says nothing of
    // that one; one written by another running copy here does.
    const bool writtenHere =
        m_unconfirmed &&
        (current == m_lastWritten || m_unconfirmed->kept.writtenHere.contains(file.whole.Key()));
    const bool judged = (m_unconfirmed && !m_unconfirmed->kept.returned &&
                         (known.KnowsVersion(m_unconfirmed->kept.whole) ||
                          known.KnowsVersion(m_unconfirmed->kept.withoutProvisional))) ||
                        (!writtenHere && FileKnown(file, known));
    if (!judged && (m_unconfirmed || !historyMoved) && StillWaiting(fileName, file))
        return std::nullopt;
    return judged;
}

// How the file differs from ours, kept outside the folder; nothing when
// ours is gone or torn.
std::optional<RecordFileSync::ChangeFromOwn>
RecordFileSync::CompareWithOwn(const QString &fileName, const FileStamps &file,
                               const RecordCollation &collation)
{
    std::optional<QList<RecordLine>> own = ReadOwnVersion(fileName, m_ownVersionKey, collation);
    if (!own)
        return std::nullopt;
    ChangeFromOwn change;
    change.own = std::move(*own);
    const QList<RecordLine> fileLines =
        file.ours ? m_base : SortedUniqueLines(ReadFinalDataFile(fileName), collation);
    CardHistory history = CurrentHistory(fileName);
    history.JoinOwn(m_pendingEvents);
    MergeConflictCopy(fileLines, change.own, history, collation, {}, &change.taken);
    change.removed = Difference(change.own, fileLines, collation);
    change.added = Difference(fileLines, change.own, collation);
    return change;
}

// What the file's version is to ours: a successor (its history tells of
// what it took out), another program's change to follow, or a sibling
// that lacks cards of ours; nothing while it waits to be judged.
std::optional<RecordFileSync::Verdict> RecordFileSync::Judge(const QString &fileName,
                                                             const FileStamps &file, bool known,
                                                             const ChangeFromOwn &change)
{
    const CardHistory &history = CurrentHistory(fileName);
    if (!known) {
        // A version whose events are all in the history, saved after ours,
        // though the history does not name it (a save here or elsewhere
        // killed before it could), needs no wait: it is followed at once
        // (an editor may have made the same change since; it counts from
        // now).
        const bool eventsKnown = !m_unconfirmed && change.taken.isEmpty() &&
                                 WrittenSince(ReadOwnVersionHistory(fileName, m_ownVersionKey),
                                              history, change.removed, change.added);
        if (!eventsKnown && StillWaiting(fileName, file))
            return std::nullopt;
        return Verdict::Followed;
    }
    QHash<QByteArray, qint64> machinesThen;
    if (ReturnedToAnEarlierVersion(fileName, m_ownVersionKey, file, history, &machinesThen))
        return StillWaiting(fileName, file, &machinesThen) ? std::nullopt
                                                           : std::optional(Verdict::Followed);
    return change.taken.isEmpty() ? Verdict::Successor : Verdict::Sibling;
}

// Ours goes back beside the file as a conflict copy, with the history this
// run knew up to it.
void RecordFileSync::PutBack(const QString &fileName, const QList<RecordLine> &own,
                             qsizetype lacking)
{
    std::fprintf(stderr,
                 "chipnote: the register was replaced by a version that lacks %lld of the "
                 "cards saved here; they are merged back\n",
                 static_cast<long long>(lacking));
    WriteDataFile(ConflictCopyNameBeside(fileName), own);
    if (const std::optional<CardHistory> events = ReadOwnVersionHistory(fileName, m_ownVersionKey))
        m_replacedHistory.Join(*events);
    WriteBackReplacedHistory(fileName);
    ForgetOwn(fileName);
}

// Whether a version that replaced ours is still at stake: the version kept
// is this machine's, whichever running copy wrote it, so one that another
// copy here kept since is the one to guard now.
bool RecordFileSync::OwnVersionStillGuarded(const QString &fileName)
{
    const QByteArray kept = OwnVersionAtStake(fileName) ? OwnVersionKey(fileName) : QByteArray();
    if (kept.isEmpty()) {
        m_ownVersionKey.clear();
        ForgetUnconfirmed(fileName);
        return false;
    }
    if (kept != m_ownVersionKey) {
        m_ownVersionKey = kept;
        m_ownVersionFile = {};
    }
    return true;
}

// Starts the wait of a version to be judged later, when none waits yet,
// and keeps it for a restart; true while the wait is not over.
// `machinesThen`: of a version from before ours (see
// ReturnedToAnEarlierVersion).
bool RecordFileSync::StillWaiting(const QString &fileName, const FileStamps &file,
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
        KeepUnconfirmed(fileName);
    }
    return UnconfirmedFor() < m_historyWait.count();
}

// How long the version to be judged has waited, in this run or since an
// earlier one first saw it.
qint64 RecordFileSync::UnconfirmedFor() const
{
    return std::max(m_unconfirmed->since.elapsed(),
                    CardHistory::Now() - m_unconfirmed->kept.seenSince);
}

void RecordFileSync::KeepUnconfirmed(const QString &fileName)
{
    const UnconfirmedVersionState state =
        m_unconfirmed ? m_unconfirmed->kept : UnconfirmedVersionState();
    if (state.IsEmpty() && !m_unconfirmedKept)
        return;
    m_unconfirmedKept = !WriteUnconfirmedVersionState(fileName, state) || !state.IsEmpty();
}

void RecordFileSync::ForgetUnconfirmed(const QString &fileName)
{
    m_unconfirmed.reset();
    KeepUnconfirmed(fileName);
}

// What an earlier run knew of a version that waits to be judged: the wait
// goes on, and the versions it wrote meanwhile still say nothing of it.
void RecordFileSync::RestoreUnconfirmed(const QString &fileName)
{
    m_unconfirmed.reset();
    const UnconfirmedVersionState state = ReadUnconfirmedVersionState(fileName);
    m_unconfirmedKept = !state.IsEmpty();
    if (state.IsEmpty() || m_ownVersionKey.isEmpty())
        return ForgetUnconfirmed(fileName);
    m_unconfirmed.emplace();
    m_unconfirmed->kept = state;
    m_unconfirmed->since.start();
    if (state.returned) {
        const std::optional<CardHistory> then = ReadOwnVersionHistory(fileName, m_ownVersionKey);
        if (!then)
            return ForgetUnconfirmed(fileName);
        m_unconfirmed->machinesThen = then->Machines();
    }
}

// Whether every other machine's latest write in `now` is one `then` knows,
// or earlier: no other machine wrote the history since. Each machine's
// clock is compared with itself only.
bool RecordFileSync::NoMachineWroteSince(const CardHistory &now,
                                         const QHash<QByteArray, qint64> &then)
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

// Whether the file is a version from before ours (`ownKey`: the history
// kept with ours knows it), come back with no other machine writing the
// history since: an editor's undo or a restored backup, not another
// machine's version nor a later one of a running copy here.
bool RecordFileSync::ReturnedToAnEarlierVersion(const QString &fileName, const QByteArray &ownKey,
                                                const FileStamps &file, const CardHistory &known,
                                                QHash<QByteArray, qint64> *machinesThen)
{
    const std::optional<CardHistory> then = ReadOwnVersionHistory(fileName, ownKey);
    if (!then || !Knows(*then, file))
        return false;
    *machinesThen = then->Machines();
    return NoMachineWroteSince(known, *machinesThen);
}

// Whether the history on disk holds, for each card removed from ours and
// each card added, an event that says so and that `then` (the history as
// it was at our version) did not know.
bool RecordFileSync::WrittenSince(const std::optional<CardHistory> &then, const CardHistory &known,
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

// Another program (an editor, a restored backup) changed the register and
// no history tells otherwise: the cards of ours it took out are deleted,
// and those it added saved, now: its act came after any this machine
// knows of, or a machine elsewhere did unseen.
// They go to the history at once (the cards deleted here and not yet saved
// wait for the next save), so that another running copy here does not date
// them anew when it sees the file. Call with the register's directory
// locked.
void RecordFileSync::FollowAnotherProgram(const QString &fileName, const QList<RecordLine> &removed,
                                          const QList<RecordLine> &added)
{
    if (removed.isEmpty() && added.isEmpty())
        return;
    const qint64 now = CardHistory::Now();
    CardHistory followed;
    for (const RecordLine &line : removed)
        followed.Record(line, CardHistory::Event::Deleted, now);
    for (const RecordLine &line : added)
        followed.Record(line, CardHistory::Event::Saved, now);
    CardHistory ownPending = std::exchange(m_pendingEvents, {});
    WriteEvents(fileName, followed); // kept for the next save when it fails
    m_pendingEvents.Join(ownPending);
}

// What a sync tool may have put in place of ours without having seen it:
// the register (see PutBackOwnVersion) and the history (see
// WriteBackReplacedHistory). Call with the register's directory locked.
void RecordFileSync::GuardAgainstSiblings(const QString &fileName, const RecordCollation &collation)
{
    PutBackOwnVersion(fileName, collation);
    if (HistoryReplaced(fileName))
        CurrentHistory(fileName);
    WriteBackReplacedHistory(fileName);
}

// Whether the history file is another file than the one this run last
// read or wrote: replaced, not appended to.
bool RecordFileSync::HistoryReplaced(const QString &fileName) const
{
    const FileIdentity onDisk = IdentityOf(CardHistoryFileName(fileName));
    return onDisk.exists && (onDisk.device != m_knownHistoryIdentity.device ||
                             onDisk.inode != m_knownHistoryIdentity.inode);
}

// The history this run knew before one that lacks the versions it builds on
// took its place (a sync tool kept the other machine's history and dropped
// the copy of ours) is joined into it again, as that copy would have been.
// Call with the register's directory locked.
void RecordFileSync::WriteBackReplacedHistory(const QString &fileName)
{
    if (m_replacedHistory.IsEmpty())
        return;
    try {
        m_knownHistory = SaveCardHistory(fileName, m_replacedHistory, EventsFrom::Elsewhere,
                                         CardHistory::CardEventBound(m_base.size()));
        m_knownHistoryIdentity = IdentityOf(CardHistoryFileName(fileName));
        m_historyWholeSize = m_knownHistoryIdentity.size;
        m_replacedHistory = {};
    } catch (const RecordFileError &error) {
        HistoryNotSaved(error);
    }
}

// Said on standard error each time, and kept for the windows the first time.
void RecordFileSync::HistoryNotSaved(const RecordFileError &error)
{
    std::fprintf(stderr, "chipnote: the cards' history is not saved: %s (%s)\n", error.what(),
                 qPrintable(error.Detail()));
    if (!m_historyProblem) {
        const QString detail = error.Detail();
        m_historyProblem = QString::fromUtf8(error.what()) +
                           (detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(detail));
    }
}

bool RecordFileSync::Knows(const CardHistory &history, const FileStamps &file)
{
    return history.KnowsVersion(file.whole) || history.KnowsVersion(file.withoutProvisional);
}

// Whether the file is another version than the last one written here.
// Another running copy here may have kept one since this run last did.
bool RecordFileSync::OwnVersionAtStake(const QString &fileName) const
{
    if (m_ownVersionKey.isEmpty() && OwnVersionKey(fileName).isEmpty())
        return false;
    const FileIdentity current = IdentityOf(fileName);
    return current.exists && !(current == m_ownVersionFile);
}

void RecordFileSync::ForgetOwn(const QString &fileName)
{
    ForgetOwnVersion(fileName, m_ownVersionKey);
    m_ownVersionKey.clear();
    m_ownVersionFile = {};
}

// The register is on disk as written: it is this machine's own version now.
void RecordFileSync::OwnVersionWritten(const QString &fileName, const FileIdentity &written,
                                       const RegisterStamp &stamp, const RecordCollation &collation,
                                       const SaveDelta &delta)
{
    if (m_unconfirmed) { // that one is judged against the version guarded
        m_unconfirmed->kept.writtenHere.insert(stamp.Key());
        KeepUnconfirmed(fileName);
        GuardWrittenMeanwhile(fileName, written, collation, delta);
        return;
    }
    m_ownVersionFile = written;
    m_ownVersionKey.clear();
    // Copied on a pool thread, after the save: the user does not wait for it.
    if (std::function<bool()> keep = PrepareOwnVersion(fileName, written, stamp)) {
        m_ownVersionKey = stamp.Key();
        m_keepingOwnVersion = QtConcurrent::run(&OwnVersionCopies(), std::move(keep));
    }
}

// What the user changed with the save under way: the card saved, the card
// it replaced and those deleted since the last save.
RecordFileSync::SaveDelta RecordFileSync::DeltaOf(const SaveRun &run) const
{
    SaveDelta delta;
    delta.removed = m_deletedLines;
    if (run.plan) {
        delta.added.append(run.plan->line);
        if (run.plan->removed && run.store.Get(*run.plan->removed) != run.plan->line)
            delta.removed.append(run.store.Get(*run.plan->removed));
    }
    return delta;
}

// While another program's version waits to be judged, the version guarded
// stays the one before it, with what the user changed here since (`delta`)
// made to it and kept at once: the cards saved meanwhile are not lost to a
// sibling, and the wait still judges that version against it. Call with
// the register's directory locked.
void RecordFileSync::GuardWrittenMeanwhile(const QString &fileName, const FileIdentity &written,
                                           const RecordCollation &collation, const SaveDelta &delta)
{
    if (delta.added.isEmpty() && delta.removed.isEmpty())
        return;
    WaitForOwnVersion();
    const std::optional<QList<RecordLine>> guarded =
        ReadOwnVersion(fileName, m_ownVersionKey, collation);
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
    if (KeepOwnVersionLines(fileName, lines, stamp, written))
        m_ownVersionKey = stamp.Key();
}

// The copy of the own version under way is done; the key is let go when
// it failed.
void RecordFileSync::WaitForOwnVersion()
{
    // Those of other registers and sync objects of this run too: the
    // version kept for this register is as written when it is judged.
    OwnVersionCopies().waitForDone();
    if (!m_keepingOwnVersion.isValid())
        return;
    if (!m_keepingOwnVersion.result())
        m_ownVersionKey.clear();
    m_keepingOwnVersion = {};
}

RecordFileSync::~RecordFileSync()
{
    if (m_keepingOwnVersion.isValid())
        m_keepingOwnVersion.waitForFinished();
}

// Adds the events, and those still waiting from earlier saves, to the
// history file: appended (a few lines, synced), or written whole when it
// is new, has conflict copies to join, or has grown to twice the size it
// was last written whole at (which also drops old events). Returns false
// when that failed: the events wait in memory for the next write, the
// cards' events up to the size bound, of the versions only the latest few,
// so a history that cannot be written costs no growing memory.
bool RecordFileSync::WriteEvents(const QString &fileName, const CardHistory &events,
                                 KeepOnFailure keep)
{
    CardHistory all = m_pendingEvents;
    all.Join(events);
    all.RecordMachine(ThisMachineKey());
    try {
        const QString path = CardHistoryFileName(fileName);
        const CardHistory dated = all.DatedAfter(CurrentHistory(fileName));
        FileIdentity appended;
        const bool whole = m_knownHistoryIdentity.size > 2 * m_historyWholeSize + (1 << 20) ||
                           !ConflictCopyPaths(path).isEmpty();
        if (!whole && AppendCardHistory(fileName, dated, &appended)) {
            m_knownHistory.Join(dated);
            m_knownHistoryIdentity = appended;
        } else {
            m_knownHistory = SaveCardHistory(fileName, all, EventsFrom::ThisRun,
                                             CardHistory::CardEventBound(m_base.size()));
            m_knownHistoryIdentity = IdentityOf(path);
            m_historyWholeSize = m_knownHistoryIdentity.size;
        }
        m_pendingEvents = {};
        return true;
    } catch (const RecordFileError &error) {
        all.KeepLatestVersions(MaximumPendingVersions);
        all.KeepLatestCardEvents(CardHistory::CardEventBound(m_base.size()));
        if (keep == KeepOnFailure::Yes)
            m_pendingEvents = std::move(all);
        HistoryNotSaved(error);
        return false;
    }
}

// The version written is recorded after it, and only once the events up to
// it are in the history: never ahead of them. Events that could not be
// written ahead are tried again now, with it.
void RecordFileSync::RecordWritten(const SaveRun &run, const RegisterStamp &stamp)
{
    CardHistory written = run.eventsWritten ? CardHistory() : run.events;
    // Built on a version whose events the history lacks: not recorded. Nor
    // the version that waits to be judged, written again unchanged: its
    // history can only come from elsewhere.
    const bool judgedLater = m_unconfirmed && m_unconfirmed->kept.whole == stamp.Key();
    if (m_dependsOn.isEmpty() && !judgedLater)
        written.RecordVersion(stamp);
    if (!written.IsEmpty() || !ConflictCopyPaths(CardHistoryFileName(run.fileName)).isEmpty())
        WriteEvents(run.fileName, written);
}

// A save that failed after its events were written ahead: the card an edit
// was to replace is still there, and is saved again in the history, so the
// deletion written ahead does not remove it from a later merge.
void RecordFileSync::WrittenAheadInVain(const SaveRun &run)
{
    if (!run.eventsWritten || !run.plan || !run.plan->removed)
        return;
    const RecordLine &replaced = run.store.Get(*run.plan->removed);
    if (replaced == run.plan->line)
        return;
    CardHistory again;
    again.Record(replaced, CardHistory::Event::Saved);
    WriteEvents(run.fileName, again);
}

bool RecordFileSync::SaveRegister(RecordStore &store, const QString &fileName,
                                  const std::optional<CardChange> &change, const ApplySaved &apply)
{
    WaitForOwnVersion(); // not under the lock: the copy takes it
    const DataDirectoryLock lock(fileName);
    RemoveLeftoverCopies(fileName);
    CheckDataFileWritable(fileName);
    GuardAgainstSiblings(fileName, store.Collation());
    std::optional<CardChangePlan> plan = PlanOf(store, change);
    CardHistory events = EventsOf(plan, store);
    SaveRun run{store, fileName, std::move(plan), apply, std::move(events)};
    run.copies = ReadCopies(fileName, store, run.events);
    run.merged = !run.copies.copies.IsEmpty();
    if (!run.plan && (!run.merged || NothingToMerge(run.copies, store, fileName)))
        return false;
    run.guard = SaveGuard{m_identity, {}, {}};
    try {
        for (int attempt = 1;; ++attempt) {
            if (TrySave(run))
                return run.merged;
            if (attempt == MaximumSaveAttempts)
                throw EFOpenError(fileName, QStringLiteral("changed by another program meanwhile"));
            if (run.guard.displaced.isEmpty())
                QThread::msleep(50);
        }
    } catch (const EDirectorySyncError &) {
        throw; // the register is saved
    } catch (...) {
        WrittenAheadInVain(run);
        throw;
    }
}

// Merges what changed on disk since the version last merged (the file, and
// the conflict copies again on top).
void RecordFileSync::MergeChanges(SaveRun &run)
{
    FileIdentity current = StatIdentity(run.fileName);
    const bool changedElsewhere = current.exists && !(current == run.guard.merged);
    const bool anyCopy = !run.copies.copies.IsEmpty();
    // The file as this run last read it, yet a card deleted here was saved
    // again since (by another program the refresh followed): merged too.
    const bool savedAgain = !changedElsewhere && !run.merging && !m_deletedLines.isEmpty() &&
                            !SavedAgain(run, m_deletedLines).isEmpty();
    if (!run.merging && (changedElsewhere || anyCopy || !run.plan || savedAgain))
        run.merging.emplace(run.store, m_base, run.plan);
    if (changedElsewhere) {
        const QList<RecordLine> base = run.merging->base;
        const QList<RecordLine> ours = run.merging->store.Lines();
        MergeFile(*run.merging, run.fileName, run.plan, &current);
        KeepCardsSavedAgain(run, Difference(base, ours, run.store.Collation()));
        run.merged = true;
    } else if (savedAgain) {
        KeepCardsSavedAgain(run, m_deletedLines);
        run.merged = true;
    }
    run.guard.merged = current;
    run.provisional.clear();
    if (!anyCopy)
        return;
    QList<RecordLine> kept;
    run.merging->store.Replace(MergeCopies(run.copies, run.merging->store.Lines(),
                                           run.store.Collation(), &run.provisional, &kept));
    // A card an unknown copy brings back after its deletion is kept for
    // good: saved again, so that no later merge drops it for the deletion.
    const qint64 now = CardHistory::Now();
    CardHistory &events = run.eventsWritten ? m_pendingEvents : run.events;
    for (const RecordLine &line : std::as_const(kept)) {
        if (run.copies.history.Latest(line) == CardHistory::Event::Deleted)
            events.Record(line, CardHistory::Event::Saved, now);
    }
}

// Of the cards deleted here, those the history on disk says were saved
// again after the deletion.
QList<RecordLine> RecordFileSync::SavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere)
{
    const CardHistory &known = CurrentHistory(run.fileName);
    QList<RecordLine> again;
    for (const RecordLine &line : deletedHere) {
        const std::optional<qint64> deleted = run.events.LatestEventTime(line);
        const std::optional<qint64> saved = known.LatestEventTime(line);
        if (deleted && saved && known.Latest(line) == CardHistory::Event::Saved &&
            *saved > *deleted)
            again.append(line);
    }
    return again;
}

// Cards deleted here that another running copy (or another program, once
// followed) saved again after the deletion: the later act stands, and they
// stay in the register.
void RecordFileSync::KeepCardsSavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere)
{
    if (deletedHere.isEmpty())
        return;
    QList<RecordLine> again = SavedAgain(run, deletedHere);
    again.removeIf([&](const RecordLine &line) {
        return !HoldsExactly(run.merging->base, line, run.store.Collation());
    });
    if (again.isEmpty())
        return;
    for (const RecordLine &line : std::as_const(again)) { // our deletion is past
        run.events.Forget(line);
        m_pendingEvents.Forget(line);
    }
    run.merging->store.Replace(
        UnionOfLines(run.merging->store.Lines(), again, run.store.Collation()));
}

// One attempt: returns true once the file holds the register and the store
// follows it; false when the file changed meanwhile and must be merged again.
bool RecordFileSync::TrySave(SaveRun &run)
{
    MergeChanges(run);
    const RegisterStamp stamp = run.merging ? RegisterStamp::Of(run.merging->store.Lines())
                                            : StampOfChange(run.store, *run.plan);
    if (!run.provisional.isEmpty())
        TakenForNow(run.fileName, run.provisional);
    // The save's events (cards deleted, replaced, saved) are in the history
    // just before the register changes: a kill at any later point cannot
    // leave one out. Written ahead of a save that then fails, they say what
    // the user asked for.
    run.guard.beforeChange = [&run, this] {
        if (!run.eventsWritten && !run.events.IsEmpty())
            run.eventsWritten = WriteEvents(run.fileName, run.events, KeepOnFailure::No);
    };
    FileIdentity written;
    bool done;
    try {
        done = run.merging
                   ? WriteDataFile(run.fileName, run.merging->store.Lines(), &written, &run.guard)
                   : WriteDataFile(run.fileName, ChangedLines(run.store, *run.plan).Runs(),
                                   &written, &run.guard);
    } catch (const EDirectorySyncError &) {
        const SaveDelta delta = DeltaOf(run);
        Saved(run, written, stamp);
        RecordWritten(run, stamp);
        OwnVersionWritten(run.fileName, written, stamp, run.store.Collation(), delta);
        throw;
    }
    if (done && !run.guard.displaced.isEmpty()) {
        if (!run.merging)
            run.merging.emplace(run.store, m_base, run.plan);
        done = !MergeDisplaced(*run.merging, run.fileName, run.guard.displaced, run.plan,
                               run.displaced);
        run.guard.merged = written;
        run.merged = run.merged || !done;
    }
    if (!done)
        return false;
    const SaveDelta delta = DeltaOf(run);
    Saved(run, written, stamp);
    RecordWritten(run, stamp);
    OwnVersionWritten(run.fileName, written, stamp, run.store.Collation(), delta);
    // Their cards are on disk now; a copy that cannot be removed is not
    // merged again.
    RemoveCopiesMerged(run.fileName, run.copies, run.displaced);
    return true;
}
