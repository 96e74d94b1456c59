#include "record/recordfilesync.h"

#include "record/conflictcopies.h"
#include "record/recorderrors.h"
#include "record/sortedlines.h"

#include <QThread>

#include <algorithm>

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

// The file's lines merged into the store: the base for the merge is `base`,
// minus the card just saved, which counts as added even when the base held
// it. `base` becomes the file's lines, the version the store now builds on.
void RecordFileSync::MergeFile(RecordStore &store, const QString &fileName,
                               const std::optional<RecordLine> &saved, QList<RecordLine> &base,
                               FileIdentity *identity) const
{
    const RecordCollation &collation = store.Collation();
    QList<RecordLine> file = SortedUniqueLines(ReadFinalDataFile(fileName, identity), collation);
    if (saved) {
        const auto equalToSaved = std::lower_bound(
            base.cbegin(), base.cend(), *saved,
            [&](const RecordLine &a, const RecordLine &b) { return collation.Compare(a, b) < 0; });
        if (equalToSaved != base.cend() && collation.Compare(*equalToSaved, *saved) == 0)
            base.erase(equalToSaved);
    }
    store.Replace(MergeLines(base, store.Lines(), file, collation));
    base = std::move(file);
}

bool RecordFileSync::Save(RecordStore &store, const QString &fileName, const RecordLine &saved)
{
    return SaveMerged(store, fileName, saved);
}

bool RecordFileSync::SaveConflictCopies(RecordStore &store, const QString &fileName)
{
    if (ConflictCopyPaths(fileName).isEmpty())
        return false;
    SaveMerged(store, fileName, std::nullopt);
    return true;
}

bool RecordFileSync::SaveMerged(RecordStore &store, const QString &fileName,
                                const std::optional<RecordLine> &saved)
{
    const DataDirectoryLock lock(fileName);
    RemoveLeftoverCopies(fileName);
    CheckDataFileWritable(fileName);
    // Their cards come back, and none of them counts as deleted.
    const ConflictCopies conflicts = ReadConflictCopies(fileName, store.Collation());

    QList<RecordLine> base = m_base;
    FileIdentity known = m_identity;
    bool merged = false;
    for (int attempt = 1;; ++attempt) {
        FileIdentity current = IdentityOf(fileName);
        if (current.error != 0)
            throw EFOpenError(fileName, SystemErrorDetail("stat", current.error));
        if (current.exists && !(current == known)) {
            MergeFile(store, fileName, saved, base, &current);
            known = current;
            merged = true;
        }
        if (!conflicts.IsEmpty()) {
            store.Replace(UnionOfLines(store.Lines(), conflicts.lines, store.Collation()));
            merged = true;
        }
        // Changed again, or opened for writing, since it was merged: merge again.
        const auto stillCurrent = [&] {
            return IdentityOf(fileName) == current && !IsOpenForWriting(fileName);
        };
        FileIdentity written;
        try {
            if (WriteDataFile(fileName, store.Lines(), &written, stillCurrent)) {
                m_base = store.Lines();
                m_identity = written;
                RemoveConflictCopies(conflicts); // their cards are on disk now
                return merged;
            }
        } catch (const EDirectorySyncError &) {
            m_base = store.Lines(); // the file holds the store nonetheless
            m_identity = written;
            throw;
        }
        if (attempt == MaximumSaveAttempts)
            throw EFOpenError(fileName, QStringLiteral("changed by another program meanwhile"));
        QThread::msleep(50);
    }
}
