#include "record/recordfilesync.h"

#include "record/copynames.h"
#include "record/ownversion.h"
#include "record/recorderrors.h"
#include "record/registermerge.h"
#include "record/sortedlines.h"

#include <QScopeGuard>
#include <QThread>

#include <algorithm>

void RecordFileSync::Open(RecordStore &store, const QString &fileName)
{
    m_guard.WaitForCopy();
    ThisMachineKey(); // made now, not in the middle of a save
    {
        const DataDirectoryLock lock(fileName);
        RemoveLeftoverCopies(fileName);
    }
    m_base.lines.clear();
    m_base.identity = {};
    m_base.stamp.reset();
    m_base.bytes.reset();
    m_base.deletedLines.clear();
    m_history.Bind(fileName);
    m_copies.Bind(fileName);
    m_guard.Bind(fileName);
    store.Replace({});
    if (!DataFileExists(fileName))
        return;
    FileIdentity identity;
    RegisterStamp stamp;
    QByteArray bytes = ReadDataFile(fileName, &identity);
    m_base.bytes = FileFingerprint::Of(bytes);
    store.Replace(SortedUniqueLines(std::move(bytes), store.Collation(), &stamp));
    m_base.lines = store.Lines();
    m_base.identity = identity;
    m_base.stamp = stamp;
    m_history.Read();
    m_guard.Restore(identity, stamp, store.Collation());
    m_copies.Restore();
}

namespace {

FileIdentity StatIdentity(const QString &fileName)
{
    const FileIdentity identity = IdentityOf(fileName);
    if (identity.error != 0)
        throw EFOpenError(fileName, SystemErrorDetail("stat", identity.error));
    return identity;
}

std::optional<CardChangePlan> PlanOf(const RecordStore &store,
                                     const std::optional<CardChange> &change)
{
    if (!change)
        return std::nullopt;
    return CardChangePlan::Of(store, *change);
}

// A save that merges: the register to write, the store with the change made
// and what was merged into it, and the base it was merged from.
struct Merging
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

// The file's lines merged into the register, against the base minus the
// card just saved (added even when the base held it). The base becomes the
// file's lines, the version the register now builds on.
void MergeLinesOf(Merging &merging, QList<RecordLine> file,
                  const std::optional<CardChangePlan> &plan)
{
    const RecordCollation &collation = merging.store.Collation();
    QList<RecordLine> &base = merging.base;
    if (plan) {
        if (const auto equalToSaved = FindEqual(base, plan->line, collation);
            equalToSaved != base.cend())
            base.erase(equalToSaved);
    }
    merging.store.Replace(MergeLines(base, merging.store.Lines(), file, collation));
    base = std::move(file);
}

// The version another program put in the file's place during the save, a
// successor of the one merged, is merged three ways; the register on disk
// becomes the base. Only a plain register of the register's owner is
// merged (see ConflictCopies); anything else stays unmerged: false.
bool MergeDisplaced(Merging &merging, const QString &fileName, const QString &displaced,
                    const std::optional<CardChangePlan> &plan, ConflictCopies &displacedCopies)
{
    FileIdentity identity;
    const std::optional<QByteArray> bytes = ReadDisplacedVersion(fileName, displaced, &identity);
    if (!bytes)
        return false;
    QList<RecordLine> onDisk = merging.store.Lines();
    MergeLinesOf(merging, SortedUniqueLines(*bytes, merging.store.Collation()), plan);
    merging.base = std::move(onDisk);
    displacedCopies.paths.append(displaced);
    displacedCopies.identities.append(identity);
    return true;
}

// The stamp of the store with the change made, card by card from the base's
// when it is known.
RegisterStamp StampOfChange(const RegisterBase &base, const RecordStore &store,
                            const CardChangePlan &plan)
{
    RegisterStamp stamp;
    if (base.stamp) {
        stamp = *base.stamp;
        for (const RecordLine &line : base.deletedLines)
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

SiblingGuard::SaveDelta DeltaOf(const RegisterBase &base, const RecordStore &store,
                                const std::optional<CardChangePlan> &plan)
{
    SiblingGuard::SaveDelta delta;
    delta.removed = base.deletedLines;
    if (plan) {
        delta.added.append(plan->line);
        if (plan->removed && store.Get(*plan->removed) != plan->line)
            delta.removed.append(store.Get(*plan->removed));
    }
    return delta;
}

} // namespace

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
    ConflictCopyBook::CopyMerge copies = {};
    SaveGuard guard = {};
    std::optional<Merging> merging = {}; // made once anything is merged
    ConflictCopies displaced = {};       // other programs' versions met while saving
    QList<RecordLine> provisional = {};  // cards of waiting copies in this attempt
};

bool RecordFileSync::SaveConflictCopies(RecordStore &store, const QString &fileName,
                                        const ApplySaved &apply)
{
    const auto forgetRead = qScopeGuard([this] { m_base.ForgetFileRead(); });
    if (m_guard.NeedsALook()) {
        m_guard.WaitForCopy(); // not under the lock: the copy takes it
        const DataDirectoryLock lock(fileName);
        m_guard.Guard(store.Collation());
    }
    if (!m_copies.HasNew()) {
        // A copy that waited is gone (merged and removed elsewhere).
        m_copies.Forget();
        m_history.JoinCopies();
        return false;
    }
    return Save(store, fileName, std::nullopt, apply);
}

// The store follows the file and becomes the base. The old base is let go
// first, so that a store whose lines it shared changes them in place
// rather than copying them all.
void RecordFileSync::Saved(const SaveRun &run, const FileIdentity &written,
                           const RegisterStamp &stamp)
{
    m_base.stamp = stamp;
    m_base.bytes.reset();
    m_base.deletedLines.clear();
    m_base.lines = {};
    const SavedRegister saved = run.merging
                                    ? SavedRegister(MergedRegister{run.merging->store.Lines()})
                                    : SavedRegister(*run.plan);
    if (run.apply)
        run.apply(saved);
    else
        ApplySavedTo(run.store, saved);
    m_base.lines = run.store.Lines();
    m_base.identity = written;
    m_base.lastWritten = written;
}

// A version that waits to be judged is looked at again the same way.
qint64 RecordFileSync::NextWaitingCopy() const
{
    const qint64 guard = m_guard.NextDue();
    const qint64 copies = m_copies.NextDue();
    return guard < 0 || copies < 0 ? std::max(guard, copies) : std::min(guard, copies);
}

void RecordFileSync::Adopt(const QList<RecordLine> &fileLines, const FileIdentity &identity,
                           const RegisterStamp &stamp, const RecordCollation &collation,
                           const std::optional<FileFingerprint> &bytes)
{
    m_base.lines = fileLines;
    m_base.identity = identity;
    m_base.stamp = stamp;
    m_base.bytes = bytes;
    // The store is the base less the cards deleted here, matched as the merge
    // matches them: kept as the base spells them, so the stamp drops the file's bytes.
    QList<RecordLine> stillDeleted;
    for (const RecordLine &line : std::as_const(m_base.deletedLines)) {
        if (const auto found = FindEqual(m_base.lines, line, collation);
            found != m_base.lines.cend())
            stillDeleted.append(*found);
    }
    m_base.deletedLines = std::move(stillDeleted);
}

void RecordFileSync::NoteCardsPutBack(const QString &fileName, const QList<RecordLine> &fileLines,
                                      const RegisterStamp &stamp, const RecordCollation &collation)
{
    if (m_copies.AnyWaiting() || !ConflictCopyPaths(fileName).isEmpty())
        return;
    const auto deleted = [&](const CardHistory &history, const RecordLine &line) {
        return history.Latest(line) == CardHistory::Event::Deleted ||
               m_history.Pending().Latest(line) == CardHistory::Event::Deleted;
    };
    QList<RecordLine> putBack;
    for (const RecordLine &line : Difference(fileLines, m_base.lines, collation)) {
        if (deleted(m_history.Known(), line))
            putBack.append(line);
    }
    if (putBack.isEmpty())
        return;
    m_guard.WaitForCopy(); // the version kept is as written when it is read
    // As the history is now: another running copy here may have saved them since.
    const CardHistory &known = m_history.Current();
    putBack.removeIf([&](const RecordLine &line) { return !deleted(known, line); });
    if (putBack.isEmpty())
        return;
    // A version the history knows comes with its events (or is a sibling's,
    // see SiblingGuard), unless it is one from before ours.
    const QByteArray ownKey = OwnVersionKey(fileName);
    QHash<QByteArray, qint64> machinesThen;
    if (known.KnowsVersion(stamp) && !ownKey.isEmpty() &&
        !m_guard.ReturnedToAnEarlierVersion(ownKey, {stamp, stamp, false}, known, &machinesThen))
        return;
    const qint64 now = CardHistory::Now(); // one time for all: a clock that runs ahead of none
    for (const RecordLine &line : std::as_const(putBack))
        m_history.Pending().Record(line, CardHistory::Event::Saved, now);
}

void RecordFileSync::Deleted(const RecordLine &line)
{
    m_history.Pending().Record(line, CardHistory::Event::Deleted);
    m_base.deletedLines.append(line);
}

// The version written is recorded after its events (see the class); those
// that could not be written ahead are tried again now, with it.
void RecordFileSync::RecordWritten(const SaveRun &run, const RegisterStamp &stamp)
{
    CardHistory written = run.eventsWritten ? CardHistory() : run.events;
    // Not recorded when built on a version whose events the history lacks, nor
    // when it waits to be judged, rewritten unchanged: its history is elsewhere.
    if (m_copies.DependsOn().isEmpty() && !m_guard.JudgedLater(stamp.Key()))
        written.RecordVersion(stamp);
    if (!written.IsEmpty() || !ConflictCopyPaths(CardHistoryFileName(run.fileName)).isEmpty())
        m_history.Write(written);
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
    m_history.Write(again);
}

bool RecordFileSync::Save(RecordStore &store, const QString &fileName,
                          const std::optional<CardChange> &change, const ApplySaved &apply)
{
    const auto forgetRead = qScopeGuard([this] { m_base.ForgetFileRead(); });
    m_guard.WaitForCopy(); // not under the lock: the copy takes it
    const DataDirectoryLock lock(fileName);
    RemoveLeftoverCopies(fileName);
    CheckDataFileWritable(fileName);
    m_guard.Guard(store.Collation());
    std::optional<CardChangePlan> plan = PlanOf(store, change);
    CardHistory events = m_history.EventsOfSave(plan, store);
    SaveRun run{store, fileName, std::move(plan), apply, std::move(events)};
    run.copies = m_copies.Read(store, run.events);
    if (!run.plan && (run.copies.copies.IsEmpty() || m_copies.NothingToMerge(run.copies, store)))
        return false;
    run.guard = SaveGuard{m_base.identity, {}, {}};
    try {
        for (int attempt = 1;; ++attempt) {
            if (TrySave(run))
                return true;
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
    const QList<RecordLine> &deletedHere = m_base.deletedLines;
    const bool savedAgain = !changedElsewhere && !run.merging && !deletedHere.isEmpty() &&
                            !SavedAgain(run, deletedHere).isEmpty();
    if (!run.merging && (changedElsewhere || anyCopy || !run.plan || savedAgain))
        run.merging.emplace(run.store, m_base.lines, run.plan);
    if (changedElsewhere) {
        const QList<RecordLine> base = run.merging->base;
        const QList<RecordLine> ours = run.merging->store.Lines();
        MergeLinesOf(*run.merging,
                     m_base.ReadFile(run.fileName, run.merging->store.Collation(), &current),
                     run.plan);
        KeepCardsSavedAgain(run, Difference(base, ours, run.store.Collation()));
    } else if (savedAgain) {
        KeepCardsSavedAgain(run, deletedHere);
    }
    run.guard.merged = current;
    run.provisional.clear();
    if (!anyCopy)
        return;
    QList<RecordLine> kept;
    run.merging->store.Replace(m_copies.Merge(run.copies, run.merging->store.Lines(),
                                              run.store.Collation(), &run.provisional, &kept));
    // A card an unknown copy brings back after its deletion is saved again, so no merge drops it.
    const qint64 now = CardHistory::Now();
    CardHistory &events = run.eventsWritten ? m_history.Pending() : run.events;
    for (const RecordLine &line : std::as_const(kept)) {
        if (run.copies.history.Latest(line) == CardHistory::Event::Deleted)
            events.Record(line, CardHistory::Event::Saved, now);
    }
}

// Of the cards deleted here, those the history on disk says were saved
// again after the deletion.
QList<RecordLine> RecordFileSync::SavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere)
{
    const CardHistory &known = m_history.Current();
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
        m_history.Pending().Forget(line);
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
                                            : StampOfChange(m_base, run.store, *run.plan);
    if (!run.provisional.isEmpty())
        m_copies.TakenForNow(run.provisional);
    // The save's events are in the history just before the register changes, so no later kill
    // leaves one out; written ahead of a save that then fails, they say what the user asked for.
    run.guard.beforeChange = [&run, this] {
        if (!run.eventsWritten && !run.events.IsEmpty())
            run.eventsWritten = m_history.Write(run.events, RegisterHistory::KeepOnFailure::No);
    };
    FileIdentity written;
    bool done;
    try {
        done = run.merging
                   ? WriteDataFile(run.fileName, run.merging->store.Lines(), &written, &run.guard)
                   : WriteDataFile(run.fileName, ChangedLines(run.store, *run.plan).Runs(),
                                   &written, &run.guard);
    } catch (const EDirectorySyncError &) {
        Written(run, written, stamp);
        throw;
    }
    if (done && !run.guard.displaced.isEmpty()) {
        if (!run.merging)
            run.merging.emplace(run.store, m_base.lines, run.plan);
        done = !MergeDisplaced(*run.merging, run.fileName, run.guard.displaced, run.plan,
                               run.displaced);
        run.guard.merged = written;
    }
    if (!done)
        return false;
    Written(run, written, stamp);
    // Their cards are on disk now.
    m_copies.RemoveMerged(run.copies, run.displaced);
    return true;
}

// The file holds the register: the store and the base follow, the version
// is recorded, and it is this machine's own version now.
void RecordFileSync::Written(const SaveRun &run, const FileIdentity &written,
                             const RegisterStamp &stamp)
{
    const SiblingGuard::SaveDelta delta = DeltaOf(m_base, run.store, run.plan);
    Saved(run, written, stamp);
    RecordWritten(run, stamp);
    m_guard.Written(written, stamp, run.store.Collation(), delta);
}
