#include "record/recordfilesync.h"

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
    const QList<RecordLine> added = Difference(ours, base, collation);
    QList<RecordLine> merged;
    merged.reserve(kept.size() + added.size());
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < kept.size() || j < added.size()) {
        const int order = i == kept.size()    ? 1
                          : j == added.size() ? -1
                                              : collation.Compare(kept[i], added[j]);
        if (order < 0) {
            merged.append(kept[i++]);
        } else {
            if (order == 0)
                ++i; // the same card on both sides: ours
            merged.append(added[j++]);
        }
    }
    return merged;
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
void RecordFileSync::MergeFile(RecordStore &store, const QString &fileName, const RecordLine &saved,
                               QList<RecordLine> &base, FileIdentity *identity) const
{
    const RecordCollation &collation = store.Collation();
    QList<RecordLine> file = SortedUniqueLines(ReadFinalDataFile(fileName, identity), collation);
    const auto equalToSaved = std::lower_bound(
        base.cbegin(), base.cend(), saved,
        [&](const RecordLine &a, const RecordLine &b) { return collation.Compare(a, b) < 0; });
    if (equalToSaved != base.cend() && collation.Compare(*equalToSaved, saved) == 0)
        base.erase(equalToSaved);
    store.Replace(MergeLines(base, store.Lines(), file, collation));
    base = std::move(file);
}

bool RecordFileSync::Save(RecordStore &store, const QString &fileName, const RecordLine &saved)
{
    const DataDirectoryLock lock(fileName);
    RemoveLeftoverCopies(fileName);
    CheckDataFileWritable(fileName);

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
        // Changed again, or opened for writing, since it was merged: merge again.
        const auto stillCurrent = [&] {
            return IdentityOf(fileName) == current && !IsOpenForWriting(fileName);
        };
        FileIdentity written;
        try {
            if (WriteDataFile(fileName, store.Lines(), &written, stillCurrent)) {
                m_base = store.Lines();
                m_identity = written;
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
