/*
 * Holds one run's view of the history file and decides when to read it, append to it or write it
 * whole. The view is m_known together with m_knownIdentity: comparing that identity with the file
 * on disk tells whether another program has touched it. Bind comes first, then Read, whose result
 * is taken from the pool thread by TakeRead before m_known is used. Events that could not be
 * written stay in m_pending and go out with the next Write.
 */
#include "record/registerhistory.h"

#include "record/copynames.h"
#include "record/recorderrors.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>
#include <utility>

void RegisterHistory::Bind(const QString &registerFileName)
{
    TakeRead(); // a read still under way is finished first
    m_fileName = registerFileName;
    m_historyName = CardHistoryFileName(registerFileName);
}

void RegisterHistory::Read()
{
    // Taken before the read starts: if the file changes meanwhile, the identity on disk no longer
    // matches and Current reads it again.
    m_knownIdentity = IdentityOf(m_historyName);
    m_wholeSize = m_knownIdentity.size;
    // The task gets its own copy of the name and touches no member, so it shares nothing with this
    // thread until TakeRead.
    m_reading = QtConcurrent::run([name = m_fileName] { return ReadCardHistory(name); });
    m_replaced = {};
}

void RegisterHistory::TakeRead()
{
    // The exchange leaves an invalid future behind, so a further call does nothing. takeResult
    // blocks until the read is done.
    if (m_reading.isValid())
        m_known = std::exchange(m_reading, {}).takeResult();
}

const CardHistory &RegisterHistory::Current()
{
    TakeRead();
    const FileIdentity onDisk = IdentityOf(m_historyName);
    if (!(onDisk == m_knownIdentity)) {
        m_knownIdentity = onDisk;
        CardHistory read = ReadCardHistory(m_fileName);
        const QByteArrayList builtOn = m_builtOn();
        // A version counts as lost when this run builds on it, the history known so far has it and
        // the one just read lacks it. Empty keys, from a stamp not yet made, are passed over.
        const bool lost = std::any_of(builtOn.cbegin(), builtOn.cend(), [&](const QByteArray &key) {
            return !key.isEmpty() && m_known.KnowsVersion(key) && !read.KnowsVersion(key);
        });
        if (lost)
            m_replaced.Join(m_known);
        m_known = std::move(read);
    }
    return m_known;
}

bool RegisterHistory::Moved() const
{
    return !(IdentityOf(m_historyName) == m_knownIdentity);
}

bool RegisterHistory::Replaced() const
{
    // A file appended to keeps its device and inode, while one renamed into its place brings
    // another inode. A missing file does not count as replaced.
    const FileIdentity onDisk = IdentityOf(m_historyName);
    return onDisk.exists &&
           (onDisk.device != m_knownIdentity.device || onDisk.inode != m_knownIdentity.inode);
}

CardHistory RegisterHistory::EventsOfSave(const std::optional<CardChangePlan> &plan,
                                          const RecordStore &store) const
{
    CardHistory events = m_pending;
    if (plan) {
        // When the card at the removed position has the same bytes as the new line, no deletion is
        // recorded, which would otherwise stand beside the save of the same card.
        if (plan->removed && store.Get(*plan->removed) != plan->line)
            events.Record(store.Get(*plan->removed), CardHistory::Event::Deleted);
        events.Record(plan->line, CardHistory::Event::Saved);
    }
    return events;
}

// On failure, the events wait with the cards' events up to the size bound
// and the latest few versions only, so a history that cannot be written
// costs no growing memory.
bool RegisterHistory::Write(const CardHistory &events, KeepOnFailure keep)
{
    CardHistory all = m_pending;
    all.Join(events);
    all.RecordMachine(ThisMachineKey());
    try {
        // Current runs first, so the events are dated after those that other programs have added
        // to the file since.
        const CardHistory dated = all.DatedAfter(Current());
        FileIdentity appended;
        // The size limit is twice the last whole size plus 1 MiB: a history of 3 MiB when written
        // whole is appended to until it exceeds 7 MiB. The fixed part keeps a small file from
        // being rewritten every few saves. A conflict copy forces a whole write, as an append
        // would not join it.
        const bool whole = m_knownIdentity.size > 2 * m_wholeSize + (1 << 20) ||
                           !ConflictCopyPaths(m_historyName).isEmpty();
        if (!whole && AppendCardHistory(m_fileName, dated, &appended)) {
            // The appended events are joined in memory and the new identity noted, so the next
            // Current need not read back this run's own write.
            m_known.Join(dated);
            m_knownIdentity = appended;
        } else {
            SaveWhole(all, EventsFrom::ThisRun);
        }
        m_pending = {};
        return true;
    } catch (const RecordFileError &error) {
        all.KeepLatestVersions(MaximumPendingVersions);
        all.KeepLatestCardEvents(Bound());
        if (keep == KeepOnFailure::Yes)
            m_pending = std::move(all);
        NotSaved(error);
        return false;
    }
}

// One time for all: its act came after any this machine knows of. Written
// at once, so another running copy here does not date them anew.
void RegisterHistory::WriteOtherProgramsChange(const QList<RecordLine> &removed,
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
    // Set aside because Write sends whatever is pending along with its events. Joined again
    // afterwards, they stand beside the followed events if those had to be kept.
    CardHistory ownPending = std::exchange(m_pending, {});
    Write(followed); // kept for the next save when it fails
    m_pending.Join(ownPending);
}

void RegisterHistory::JoinCopies()
{
    const QStringList paths = ConflictCopyPaths(m_historyName);
    QList<FileIdentity> found;
    for (const QString &path : paths) {
        const FileIdentity identity = IdentityOf(path);
        if (!m_handledCopies.contains(identity))
            found.append(identity);
    }
    if (found.isEmpty())
        return;
    const DataDirectoryLock lock(m_fileName);
    // No new events are needed: the copies found make Write choose the whole write, which joins
    // them.
    Write({});
    m_handledCopies += found;
}

void RegisterHistory::WriteBackReplaced()
{
    if (m_replaced.IsEmpty())
        return;
    // A read still under way must be taken now; taken later, its older result would overwrite the
    // m_known that SaveWhole sets.
    TakeRead();
    try {
        SaveWhole(m_replaced, EventsFrom::Elsewhere);
        // Reached only when the write did not throw; after a failure the events stay for another
        // try.
        m_replaced = {};
    } catch (const RecordFileError &error) {
        NotSaved(error);
    }
}

void RegisterHistory::SaveWhole(const CardHistory &events, EventsFrom from)
{
    m_known = SaveCardHistory(m_fileName, events, from, Bound());
    m_knownIdentity = IdentityOf(m_historyName);
    m_wholeSize = m_knownIdentity.size;
}

// Said on standard error each time, and kept for the windows the first time.
void RegisterHistory::NotSaved(const RecordFileError &error)
{
    std::fprintf(stderr, "chipnote: the cards' history is not saved: %s (%s)\n", error.what(),
                 qPrintable(error.Detail()));
    // Later failures leave the first text in place, and m_problemTaken keeps TakeProblem from
    // handing it out twice.
    if (!m_problem) {
        const QString detail = error.Detail();
        m_problem = QString::fromUtf8(error.what()) +
                    (detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(detail));
    }
}

std::optional<QString> RegisterHistory::TakeProblem()
{
    if (!m_problem || m_problemTaken)
        return std::nullopt;
    m_problemTaken = true;
    return m_problem;
}
