#include "record/recordfilesync.h"

#include "record/conflictcopies.h"
#include "record/recorderrors.h"
#include "record/sortedlines.h"

#include <QThread>

#include <cstdio>

#include <algorithm>
#include <array>
#include <span>

namespace {

// The lines of `a` that have no equal line in `b`; both sorted.
QList<RecordLine> Difference(const QList<RecordLine> &a, const QList<RecordLine> &b,
                             const RecordCollation &collation)
{
    QList<RecordLine> result;
    qsizetype j = 0;
    for (const RecordLine &line : a) {
        int order = 1;
        while (j < b.size() && (order = collation.Compare(b[j], line)) < 0)
            ++j;
        if (j == b.size() || order != 0)
            result.append(line);
    }
    return result;
}

} // namespace

QList<RecordLine> MergeLines(const QList<RecordLine> &base, const QList<RecordLine> &ours,
                             const QList<RecordLine> &file, const RecordCollation &collation)
{
    const QList<RecordLine> kept = Difference(file, Difference(base, ours, collation), collation);
    // The same card on both sides: ours.
    return UnionOfLines(Difference(ours, base, collation), kept, collation);
}

void RecordFileSync::Open(RecordStore &store, const QString &fileName)
{
    {
        const DataDirectoryLock lock(fileName);
        RemoveLeftoverCopies(fileName);
    }
    m_base.clear();
    m_identity = FileIdentity();
    if (!DataFileExists(fileName))
        return;
    FileIdentity identity;
    store.Load(fileName, &identity);
    m_base = store.Lines();
    m_identity = identity;
}

namespace {

// The store's lines once `change` is made, as runs of lines shared with the
// store: the edited card is left out and the saved card stands where the
// store would insert it. When another card equal to the saved one is
// stored, that one stays and the saved card is not added.
class ChangedLines
{
public:
    ChangedLines(const RecordStore &store, const CardChange &change)
        : m_all(store.Lines().constData(), size_t(store.Count())), m_saved(&change.line, 1)
    {
        bool found;
        const int at = store.Find(change.line, &found);
        const int removed = change.replaced;
        const bool inserts = !found || at == removed;
        if (inserts && (removed < 0 || at <= removed))
            InsertBefore(at);
        if (removed >= 0) {
            TakeUntil(removed);
            m_next = size_t(removed) + 1;
        }
        if (inserts && removed >= 0 && at > removed)
            InsertBefore(at);
        TakeUntil(m_all.size());
    }
    LineRuns Runs() const { return LineRuns(m_runs.data(), m_count); }

private:
    void TakeUntil(size_t end)
    {
        if (end > m_next)
            m_runs[m_count++] = m_all.subspan(m_next, end - m_next);
        m_next = end;
    }
    void InsertBefore(int position)
    {
        TakeUntil(size_t(position));
        m_runs[m_count++] = m_saved;
    }

    std::span<const RecordLine> m_all;
    std::span<const RecordLine> m_saved;
    std::array<std::span<const RecordLine>, 4> m_runs;
    size_t m_count = 0;
    size_t m_next = 0; // the first line of the store not yet in a run
};

FileIdentity StatIdentity(const QString &fileName)
{
    const FileIdentity identity = IdentityOf(fileName);
    if (identity.error != 0)
        throw EFOpenError(fileName, SystemErrorDetail("stat", identity.error));
    return identity;
}

void ApplyToStore(RecordStore &store, const QList<RecordLine> *merged,
                  const std::optional<CardChange> &change)
{
    if (merged) {
        store.Replace(*merged);
    } else if (change) {
        if (change->replaced >= 0)
            store.Delete(change->replaced);
        store.Add(change->line);
    }
}

} // namespace

// A save that merges: the register to write, the store with the change made
// and what was merged into it, and the base it was merged from.
struct RecordFileSync::Merging
{
    Merging(const RecordStore &from, const QList<RecordLine> &fromBase,
            const std::optional<CardChange> &change)
        : store(from), base(fromBase)
    {
        ApplyToStore(store, nullptr, change);
    }
    RecordStore store;
    QList<RecordLine> base;
};

// The file's lines merged into the register: the base for the merge is the
// merging base, minus the card just saved, which counts as added even when
// the base held it. The base becomes the file's lines, the version the
// register now builds on.
void RecordFileSync::MergeFile(Merging &merging, const QString &fileName,
                               const std::optional<CardChange> &change,
                               FileIdentity *identity) const
{
    MergeLinesOf(merging, ReadFinalDataFile(fileName, identity), change);
}

void RecordFileSync::MergeLinesOf(Merging &merging, const QByteArray &bytes,
                                  const std::optional<CardChange> &change) const
{
    const RecordCollation &collation = merging.store.Collation();
    QList<RecordLine> file = SortedUniqueLines(bytes, collation);
    QList<RecordLine> &base = merging.base;
    if (change) {
        const auto equalToSaved = std::lower_bound(
            base.cbegin(), base.cend(), change->line,
            [&](const RecordLine &a, const RecordLine &b) { return collation.Compare(a, b) < 0; });
        if (equalToSaved != base.cend() && collation.Compare(*equalToSaved, change->line) == 0)
            base.erase(equalToSaved);
    }
    merging.store.Replace(MergeLines(base, merging.store.Lines(), file, collation));
    base = std::move(file);
}

bool RecordFileSync::Save(RecordStore &store, const QString &fileName, const CardChange &change,
                          const ApplySaved &apply)
{
    return SaveMerged(store, fileName, change, apply);
}

bool RecordFileSync::SaveConflictCopies(RecordStore &store, const QString &fileName,
                                        const ApplySaved &apply)
{
    if (!HasNewConflictCopies(fileName, m_handledCopies)) {
        JoinHistoryCopies(fileName);
        return false;
    }
    return SaveMerged(store, fileName, std::nullopt, apply);
}

// Conflict copies of the history alone are joined into it and removed.
void RecordFileSync::JoinHistoryCopies(const QString &fileName)
{
    if (ConflictCopyPaths(CardHistoryFileName(fileName)).isEmpty())
        return;
    const DataDirectoryLock lock(fileName);
    SaveHistory(fileName, m_pendingEvents);
}

// The file holds the new register: the store is changed to hold it too, and
// it becomes the base. The old base is let go first, so that a store whose
// lines it shared changes them in place rather than copying them all.
void RecordFileSync::Saved(RecordStore &store, const Merging *merging,
                           const std::optional<CardChange> &change, const ApplySaved &apply,
                           const FileIdentity &written)
{
    m_base = {};
    const QList<RecordLine> *merged = merging ? &merging->store.Lines() : nullptr;
    if (apply)
        apply(merged);
    else
        ApplyToStore(store, merged, change);
    m_base = store.Lines();
    m_identity = written;
}

// The file holds the register being saved, and the version another program
// put in its place at that moment lies beside it: that version, a successor
// of the one merged, is merged three ways, and the register on disk becomes
// the base for what follows. Only a plain register of the register's owner
// is merged (see ConflictCopies); anything else stays beside it, unmerged,
// and false is returned.
bool RecordFileSync::MergeDisplaced(Merging &merging, const QString &fileName,
                                    const QString &displaced,
                                    const std::optional<CardChange> &change,
                                    ConflictCopies &displacedCopies) const
{
    FileIdentity identity;
    const std::optional<QByteArray> bytes = ReadDisplacedVersion(fileName, displaced, &identity);
    if (!bytes)
        return false;
    QList<RecordLine> onDisk = merging.store.Lines();
    MergeLinesOf(merging, *bytes, change);
    merging.base = std::move(onDisk);
    displacedCopies.paths.append(displaced);
    displacedCopies.identities.append(identity);
    return true;
}

// The copies to merge now: those whose cards on one side only the history
// knows, and those that waited long enough for it.
ConflictCopies RecordFileSync::CopiesDue(const ConflictCopies &copies,
                                         const QList<RecordLine> &ours, const CardHistory &history,
                                         const RecordCollation &collation)
{
    QList<qsizetype> due;
    for (qsizetype i = 0; i < copies.paths.size(); ++i) {
        const auto waiting = std::find_if(
            m_waitingCopies.begin(), m_waitingCopies.end(),
            [&](const WaitingCopy &copy) { return copy.identity == copies.identities[i]; });
        if (waiting != m_waitingCopies.end() && waiting->since.hasExpired(m_historyWait.count())) {
            due.append(i);
        } else if (UndecidedCards(ours, copies.linesOf[i], history, collation) == 0) {
            due.append(i);
        } else if (waiting == m_waitingCopies.end()) {
            m_waitingCopies.append({copies.identities[i], {}});
            m_waitingCopies.back().since.start();
        }
    }
    return copies.Only(due);
}

qint64 RecordFileSync::NextWaitingCopy() const
{
    qint64 next = -1;
    for (const WaitingCopy &copy : m_waitingCopies) {
        const qint64 left = std::max<qint64>(0, m_historyWait.count() - copy.since.elapsed());
        next = next < 0 ? left : std::min(next, left);
    }
    return next;
}

void RecordFileSync::Deleted(const RecordLine &line)
{
    m_pendingEvents.Record(line, CardHistory::Event::Deleted);
}

CardHistory RecordFileSync::EventsOf(const std::optional<CardChange> &change,
                                     const RecordStore &store) const
{
    CardHistory events = m_pendingEvents;
    if (change) {
        if (change->replaced >= 0 && store.Get(change->replaced) != change->line)
            events.Record(store.Get(change->replaced), CardHistory::Event::Deleted);
        events.Record(change->line, CardHistory::Event::Saved);
    }
    return events;
}

// Adds the save's events to the history file; when that fails, they wait
// for the next save.
void RecordFileSync::SaveHistory(const QString &fileName, const CardHistory &events)
{
    m_pendingEvents = events;
    try {
        SaveCardHistory(fileName, events);
        m_pendingEvents = {};
    } catch (const RecordFileError &error) {
        std::fprintf(stderr, "chipnote: the cards' history is not saved: %s (%s)\n", error.what(),
                     qPrintable(error.Detail()));
    }
}

bool RecordFileSync::SaveMerged(RecordStore &store, const QString &fileName,
                                const std::optional<CardChange> &change, const ApplySaved &apply)
{
    const DataDirectoryLock lock(fileName);
    RemoveLeftoverCopies(fileName);
    CheckDataFileWritable(fileName);
    const ConflictCopies found = ReadConflictCopies(fileName, store.Collation(), m_handledCopies);
    m_handledCopies += found.passedOver;
    const CardHistory events = EventsOf(change, store);
    CardHistory history = found.IsEmpty() ? CardHistory() : ReadCardHistory(fileName);
    // Without any history on disk, no side has one to wait for.
    const bool kept = !history.IsEmpty();
    history.Join(events);
    const ConflictCopies conflicts =
        kept ? CopiesDue(found, store.Lines(), history, store.Collation()) : found;
    if (!change && conflicts.IsEmpty())
        return false;

    SaveGuard guard{m_identity, {}};
    std::optional<Merging> merging; // made once anything is merged
    ConflictCopies displaced;       // other programs' versions met while saving
    bool merged = !conflicts.IsEmpty();
    for (int attempt = 1;; ++attempt) {
        FileIdentity current = StatIdentity(fileName);
        const bool changedElsewhere = current.exists && !(current == guard.merged);
        if (!merging && (changedElsewhere || !conflicts.IsEmpty() || !change))
            merging.emplace(store, m_base, change);
        if (changedElsewhere) {
            MergeFile(*merging, fileName, change, &current);
            merged = true;
        }
        guard.merged = current;
        for (const QList<RecordLine> &copy : conflicts.linesOf)
            merging->store.Replace(
                MergeConflictCopy(merging->store.Lines(), copy, history, store.Collation()));
        FileIdentity written;
        bool done;
        try {
            done = merging ? WriteDataFile(fileName, merging->store.Lines(), &written, &guard)
                           : WriteDataFile(fileName, ChangedLines(store, *change).Runs(), &written,
                                           &guard);
        } catch (const EDirectorySyncError &) {
            Saved(store, merging ? &*merging : nullptr, change, apply, written);
            SaveHistory(fileName, events);
            throw;
        }
        if (done && !guard.displaced.isEmpty()) {
            if (!merging)
                merging.emplace(store, m_base, change);
            done = !MergeDisplaced(*merging, fileName, guard.displaced, change, displaced);
            guard.merged = written;
            merged = merged || !done;
        }
        if (done) {
            Saved(store, merging ? &*merging : nullptr, change, apply, written);
            SaveHistory(fileName, events);
            // Their cards are on disk now; a copy that cannot be removed is
            // not merged again.
            m_handledCopies += RemoveConflictCopies(conflicts);
            m_handledCopies += RemoveConflictCopies(displaced);
            m_waitingCopies.removeIf([&](const WaitingCopy &copy) {
                return conflicts.identities.contains(copy.identity);
            });
            return merged;
        }
        if (attempt == MaximumSaveAttempts)
            throw EFOpenError(fileName, QStringLiteral("changed by another program meanwhile"));
        if (guard.displaced.isEmpty())
            QThread::msleep(50);
    }
}
