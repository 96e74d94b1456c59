#pragma once

#include "record/cardhistory.h"
#include "record/conflictcopies.h"
#include "record/recordstore.h"
#include "record/registerbase.h"
#include "record/waitingcopies.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <utility>

// The stamp of the register's file as it is now, and the same without the
// cards taken for now from waiting copies (ConflictCopyBook::Provisional).
struct FileStamps
{
    RegisterStamp whole;
    RegisterStamp withoutProvisional;
    bool ours = false; // the version this run last read or wrote

    // Whether the history holds the events up to either.
    bool KnownTo(const CardHistory &history) const
    {
        return history.KnowsVersion(whole) || history.KnowsVersion(withoutProvisional);
    }
};

// What this run knows of the conflict copies beside one register: which
// versions were merged or passed over, which wait for the other side's
// history and since when, and which cards were taken from them for now. A
// copy is merged by the history when it knows both the copy's version and
// the file's; otherwise as additions: for now while it waits, for good once
// it has waited the history wait. What a restart needs (waitingcopies.h) is
// written before the register that holds the cards.
class ConflictCopyBook
{
public:
    explicit ConflictCopyBook(RegisterBase &base) : m_base(base) {}

    void Bind(const QString &registerFileName) { m_fileName = registerFileName; }
    // Once the register is read: takes up what an earlier run kept.
    void Restore();
    // No copy waits any more: nothing is provisional, here or on disk.
    void Forget();
    void SetHistoryWait(std::chrono::milliseconds wait) { m_historyWait = wait; }

    enum class CopyState
    {
        Known,   // merged by the history, then removed
        Waiting, // merged as additions for now, left beside the file
        Unknown  // merged as additions, then removed
    };
    // The copies read for one save and how each is merged.
    struct CopyMerge
    {
        ConflictCopies copies;   // all those read
        QList<CopyState> states; // each copy's
        QList<qint64> seenSince; // each copy's first look in this run (CardHistory::Now)
        ConflictCopies done;     // those removed once the register is saved
        CardHistory history;     // to merge them by, with the save's `events`
        FileStamps file;
        bool fileKnown = false;
    };
    // Reads the copies not yet handled, judges them and times the waits.
    CopyMerge Read(const RecordStore &store, const CardHistory &events);
    // By name and identity, without reading.
    bool HasNew() const { return HasNewConflictCopies(m_fileName, m_handled); }
    bool AnyWaiting() const { return !m_waiting.isEmpty(); }
    // The copies left alone since last asked because another passphrase
    // seals them (each version once).
    QStringList TakeLockedElsewhere() { return std::exchange(m_lockedElsewhere, {}); }

    // The lines with the copies merged in; the cards taken from copies that
    // wait go to `provisional`, those taken for good from copies merged as
    // additions to `kept`.
    QList<RecordLine> Merge(const CopyMerge &merge, QList<RecordLine> lines,
                            const RecordCollation &collation, QList<RecordLine> *provisional,
                            QList<RecordLine> *kept = nullptr) const;
    // Whether a save would change nothing: the copies all wait, merging them
    // changes nothing, and the file is the base's.
    bool NothingToMerge(const CopyMerge &merge, const RecordStore &store) const;
    // The cards of waiting copies about to be written count as provisional
    // from now on, also for a later run.
    void TakenForNow(const QList<RecordLine> &provisional);
    // The register is on disk: copies merged for good go (and `displaced`,
    // versions met while saving), the others stay.
    void RemoveMerged(const CopyMerge &merge, const ConflictCopies &displaced);

    // Milliseconds until a waiting copy is due, or -1 when none waits.
    qint64 NextDue() const;

    FileStamps ReadFileStamps(const RecordCollation &collation);
    // Whether the history holds the events up to the file's version: those
    // of the version it was built on while copies wait (when it is ours),
    // or its own.
    bool FileKnown(const FileStamps &file, const CardHistory &history) const;
    // While copies wait: the version, not in the history, that the register
    // on disk was built on; empty otherwise. Until the history knows it, no
    // version written is recorded as known.
    const QByteArray &DependsOn() const { return m_dependsOn; }

private:
    struct WaitingCopy
    {
        FileIdentity identity;
        QByteArray stampKey; // of its lines
        QElapsedTimer since;
        qint64 seenSince; // CardHistory::Now() at the first look, in this run or an earlier one
    };
    QList<CopyState> JudgeAndTimeWaits(const ConflictCopies &copies, const FileStamps &file,
                                       const CardHistory &history, QList<qint64> *seenSince);
    RegisterStamp WithoutProvisional(RegisterStamp stamp, const QList<RecordLine> &lines);
    bool Provisional(const RecordLine &line);
    void Keep();

    RegisterBase &m_base;
    QString m_fileName;
    std::chrono::milliseconds m_historyWait{60000};
    // Copies merged or passed over in this run: each version once.
    QList<FileIdentity> m_handled;
    QStringList m_lockedElsewhere;
    QList<WaitingCopy> m_waiting;
    // Cards taken from waiting copies: merged again, they count as the
    // copy's alone. Also by key, as a later run knows them.
    QSet<RecordLine> m_provisional;
    QSet<QByteArray> m_provisionalKeys;
    QHash<QByteArray, qint64> m_restoredSeen; // first looks of an earlier run, by stamp key
    WaitingCopiesState m_kept;                // as on disk
    QByteArray m_dependsOn;
};
