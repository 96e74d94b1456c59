#include "record/conflictcopybook.h"

#include "record/copynames.h"
#include "record/registermerge.h"

#include <algorithm>

// The wait goes on from where an earlier run left it, and the cards it took
// for now stay provisional.
void ConflictCopyBook::Restore()
{
    m_waiting.clear();
    m_provisional.clear();
    m_kept = ReadWaitingCopiesState(m_fileName);
    // No copy beside the register: what is kept is stale (a folder in an old one's place).
    if (!m_kept.IsEmpty() && ConflictCopyPaths(m_fileName).isEmpty())
        return Forget();
    m_restoredSeen = m_kept.seenSince;
    m_dependsOn = m_kept.dependsOn;
    m_provisionalKeys = m_kept.provisionalKeys;
}

void ConflictCopyBook::Forget()
{
    m_waiting.clear();
    m_provisional.clear();
    m_provisionalKeys.clear();
    m_restoredSeen.clear();
    m_dependsOn.clear();
    Keep();
}

// Writes what a restart needs to know, when it changed.
void ConflictCopyBook::Keep()
{
    WaitingCopiesState state;
    for (const WaitingCopy &copy : std::as_const(m_waiting))
        state.seenSince.insert(copy.stampKey, copy.seenSince);
    if (!state.seenSince.isEmpty()) {
        state.provisionalKeys = m_provisionalKeys;
        state.dependsOn = m_dependsOn;
    }
    if (state == m_kept)
        return;
    if (WriteWaitingCopiesState(m_fileName, state))
        m_kept = std::move(state);
}

// Forgets the copies that are gone.
QList<ConflictCopyBook::CopyState> ConflictCopyBook::JudgeAndTimeWaits(const ConflictCopies &copies,
                                                                       const FileStamps &file,
                                                                       const CardHistory &history,
                                                                       QList<qint64> *seenSince)
{
    m_waiting.removeIf(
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
        auto waiting =
            std::find_if(m_waiting.begin(), m_waiting.end(), [&](const WaitingCopy &copy) {
                return copy.identity == copies.identities[i];
            });
        if (waiting == m_waiting.end()) {
            const qint64 seen = m_restoredSeen.value(stampKey, CardHistory::Now());
            m_waiting.append({copies.identities[i], stampKey, {}, seen});
            m_waiting.back().since.start();
            waiting = m_waiting.end() - 1;
        }
        seenSince->append(waiting->seenSince);
        states.append(WaitedFor(waiting->since, waiting->seenSince) >= m_historyWait.count()
                          ? CopyState::Unknown
                          : CopyState::Waiting);
    }
    return states;
}

ConflictCopyBook::CopyMerge ConflictCopyBook::Read(const RecordStore &store,
                                                   const CardHistory &events)
{
    CopyMerge merge;
    merge.copies = ReadConflictCopies(m_fileName, store.Collation(), m_handled);
    m_handled += merge.copies.passedOver;
    m_lockedElsewhere += merge.copies.lockedElsewhere;
    if (merge.copies.IsEmpty()) {
        Forget();
        return merge;
    }
    merge.history = ReadCardHistory(m_fileName);
    // Without any history on disk, no side has one to wait for.
    const bool kept = !merge.history.IsEmpty();
    merge.history.JoinOwn(events);
    if (kept) {
        merge.file = ReadFileStamps(store.Collation());
        merge.fileKnown = FileKnown(merge.file, merge.history);
        merge.states = JudgeAndTimeWaits(merge.copies, merge.file, merge.history, &merge.seenSince);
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
    // Cards an earlier run took for now are known by key: found once a copy is merged by history.
    if (!m_provisionalKeys.isEmpty() && merge.states.contains(CopyState::Known)) {
        for (const RecordLine &line : store.Lines()) {
            if (m_provisionalKeys.contains(CardHistory::KeyOf(line)))
                m_provisional.insert(line);
        }
    }
    return merge;
}

// A copy merged as additions brings back no card deleted since this run
// first looked at it: the user saw it added and deleted it.
QList<RecordLine> ConflictCopyBook::Merge(const CopyMerge &merge, QList<RecordLine> lines,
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

// A waiting copy is merged once, not at every look.
bool ConflictCopyBook::NothingToMerge(const CopyMerge &merge, const RecordStore &store) const
{
    return merge.done.IsEmpty() && IdentityOf(m_fileName) == m_base.identity &&
           Merge(merge, store.Lines(), store.Collation(), nullptr) == store.Lines();
}

// A copy that cannot be removed is not merged again.
void ConflictCopyBook::RemoveMerged(const CopyMerge &merge, const ConflictCopies &displaced)
{
    m_handled += RemoveConflictCopies(merge.done);
    m_handled += RemoveConflictCopies(displaced);
    m_waiting.removeIf(
        [&](const WaitingCopy &copy) { return merge.done.identities.contains(copy.identity); });
    if (m_waiting.isEmpty())
        Forget();
    else
        Keep();
}

void ConflictCopyBook::TakenForNow(const QList<RecordLine> &provisional)
{
    for (const RecordLine &line : provisional) {
        m_provisional.insert(line);
        m_provisionalKeys.insert(CardHistory::KeyOf(line));
    }
    Keep();
}

qint64 ConflictCopyBook::NextDue() const
{
    qint64 next = -1;
    for (const WaitingCopy &copy : m_waiting) {
        const qint64 left =
            std::max<qint64>(0, m_historyWait.count() - WaitedFor(copy.since, copy.seenSince));
        next = next < 0 ? left : std::min(next, left);
    }
    return next;
}

FileStamps ConflictCopyBook::ReadFileStamps(const RecordCollation &collation)
{
    const FileIdentity current = IdentityOf(m_fileName);
    if (!current.exists)
        return {}; // no register yet: the empty one
    const bool ours = current == m_base.identity;
    FileStamps stamps;
    stamps.ours = ours;
    if (ours)
        stamps.whole = m_base.Stamp();
    if (ours && m_provisional.isEmpty() && m_provisionalKeys.isEmpty()) {
        stamps.withoutProvisional = stamps.whole;
        return stamps;
    }
    const QList<RecordLine> lines = ours ? m_base.lines : m_base.ReadFile(m_fileName, collation);
    if (!ours)
        stamps.whole = RegisterStamp::Of(lines);
    stamps.withoutProvisional = WithoutProvisional(stamps.whole, lines);
    return stamps;
}

bool ConflictCopyBook::FileKnown(const FileStamps &file, const CardHistory &history) const
{
    if (file.ours && !m_dependsOn.isEmpty())
        return history.KnowsVersion(m_dependsOn);
    return file.KnownTo(history);
}

// A union written while a copy waited holds cards whose events may not be
// in the history yet: its events are those of the version without them.
RegisterStamp ConflictCopyBook::WithoutProvisional(RegisterStamp stamp,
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

// Taken for now from a waiting copy, in this run or an earlier one (then
// known by key, and found by it once).
bool ConflictCopyBook::Provisional(const RecordLine &line)
{
    if (m_provisional.contains(line))
        return true;
    if (m_provisionalKeys.isEmpty() || !m_provisionalKeys.contains(CardHistory::KeyOf(line)))
        return false;
    m_provisional.insert(line);
    return true;
}
