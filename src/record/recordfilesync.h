#pragma once

#include "record/cardchangeplan.h"
#include "record/cardhistory.h"
#include "record/conflictcopies.h"
#include "record/datafile.h"
#include "record/recordstore.h"
#include "record/sortedlines.h"
#include "record/waitingcopies.h"

#include <QList>
#include <QString>

#include <QElapsedTimer>
#include <QFuture>
#include <QSet>

#include <chrono>
#include <functional>
#include <optional>
#include <variant>

class RecordFileError;

// A whole register a save wrote: the file had changed elsewhere, or
// conflict copies were merged in.
struct MergedRegister
{
    const QList<RecordLine> &lines;
};
// What the file holds once a save is done: the store with the card change
// made as planned, nothing merged, or a merged register.
using SavedRegister = std::variant<CardChangePlan, MergedRegister>;

// Keeps a store and its data file in step when other writers (a second
// running copy, a text editor, a sync tool) change the file meanwhile. It
// remembers the base: the lines the file held when this run last read or
// wrote it, and the file's identity at that moment.
//
// What it keeps true between the register and its history (CardHistory),
// whoever changed the register: no card in the register has "deleted" as
// its latest event once this run has seen it there, and a card that left
// it has "deleted" (this run's own acts with the next save; what another
// program, an editor or a restored backup, did once judged, at once and
// dated then, see PutBackOwnVersion); and a version recorded is byte for
// byte the version written, and recorded only after its events.
// Where a step fails or is killed between the two files, they disagree only
// on the safe side: a card kept that was deleted, never a card the user
// saved removed.
class RecordFileSync
{
public:
    RecordFileSync() = default;
    ~RecordFileSync();
    RecordFileSync(const RecordFileSync &) = delete;
    RecordFileSync &operator=(const RecordFileSync &) = delete;

    // Removes copies left by earlier saves that were killed part-way, then
    // loads the store from the file when it exists (see DataFileExists) and
    // makes that the base; a missing file is an empty base. Throws
    // EFOpenError, leaving the store empty.
    void Open(RecordStore &store, const QString &fileName);

    // Called once the file holds the new register, to make the store hold
    // it: either by making the planned change (its card removed and inserted
    // in place, no copy made) or by taking the merged register whole.
    using ApplySaved = std::function<void(const SavedRegister &saved)>;

    // Writes the store with the change made to the file; the store itself is
    // changed only once the file holds it, through `apply` (by default the
    // store is changed directly), and then becomes the base. When the file is
    // no longer the base, it is read again first (once no other program is
    // writing it, see ReadFinalDataFile) and the new register is the
    // three-way merge: the file's lines, minus the lines deleted from the
    // store since the base, plus the lines added to it since. Should the file
    // change again, or be opened for writing, before the new one takes its
    // place, it is merged again. Returns true when the register was merged.
    // The file is written through a DataSaveFile (its contract, errors
    // included, is at the top of datasavefile.h). Throws its errors, and
    // EFOpenError when the changed file cannot be read or never settles:
    // store and file stay untouched then, except after EDirectorySyncError,
    // when the store was changed too: the next save builds on it. The saved
    // card counts as added even when the base held it, so the merge keeps it.
    // A version that replaced the last one this machine wrote without
    // having seen it is a sibling, not a successor: the file was written
    // by this program (the history knows its version, and the events up to
    // it), yet lacks cards of ours that no event deleted. The sync tool kept
    // the other machine's version and dropped ours (or made no conflict
    // copy at all): ours, kept outside the folder (see ownversion.h), is put
    // back beside the file as a conflict copy and merged as one, with the
    // history this run knew. A version with no history behind it (an
    // editor's), or one from before ours come back (an undo, a restored
    // backup), is a successor that is followed once the history wait is
    // over.
    // Conflict copies that folder-syncing tools left beside the file (see
    // ConflictCopies) are merged in by the cards' history (see CardHistory,
    // MergeConflictCopy): a card deleted or edited on one side stays deleted,
    // one added on either side is kept. That needs the history of both
    // sides up to the two versions. While it lacks the copy's version or the
    // file's (the other side's history has not arrived), the copy's cards
    // are added for now and the copy waits beside the file, up to the
    // history wait; a copy still unknown then is merged as additions only,
    // so nothing is lost. Once the file
    // is written and synced, the copies are removed. Each version of a copy
    // is merged once in a run, also when it cannot be removed.
    // The events of the save (the cards deleted since the last save, the
    // card replaced, the card saved) are then added to the history file; when
    // that fails, they are kept and written with the next save.
    // The file is replaced only while it is the version merged; a version
    // another program renamed into place at the very moment of the rename
    // (see datasavefile.h) is merged too, and the register saved again.
    bool Save(RecordStore &store, const QString &fileName, const CardChange &change,
              const ApplySaved &apply = {});
    // When conflict copies not yet handled in this run lie beside the file,
    // saves the store merged with them and the file (as Save, without a card
    // of its own) and returns true; otherwise writes nothing and returns
    // false.
    bool SaveConflictCopies(RecordStore &store, const QString &fileName,
                            const ApplySaved &apply = {});

    // A card was deleted from the store; the deletion is recorded in the
    // history with the next save.
    void Deleted(const RecordLine &line);
    // How long a conflict copy waits for the other side's history.
    void SetHistoryWait(std::chrono::milliseconds wait) { m_historyWait = wait; }
    // Milliseconds until a conflict copy that waits for history is due to be
    // merged (call SaveConflictCopies then), or -1 when none waits.
    qint64 NextWaitingCopy() const;
    // Why the history could not be written, the first time in this run that
    // it could not; nothing before that, and nothing ever after.
    std::optional<QString> TakeHistoryProblem();

    const QList<RecordLine> &Base() const { return m_base; }
    const std::optional<RegisterStamp> &BaseStampIfKnown() const { return m_baseStamp; }
    // The fingerprint of the file the base was read from; none once this
    // run wrote the file (its lines in order then).
    const std::optional<FileFingerprint> &BaseBytes() const { return m_baseBytes; }
    const FileIdentity &Identity() const { return m_identity; }
    // The file was read again and merged into the store outside a save:
    // its lines and identity become the base.
    // `stamp` is the lines' RegisterStamp, made where the file was read, and
    // `bytes` the file's fingerprint, when made.
    void Adopt(const QList<RecordLine> &fileLines, const FileIdentity &identity,
               const RegisterStamp &stamp, const RecordCollation &collation,
               const std::optional<FileFingerprint> &bytes = std::nullopt);
    // Before Adopt: a card another program put back in the file (an editor,
    // a restored backup) after its deletion is saved from then on; its
    // event goes with the next save. Not while conflict copies lie beside
    // the file: a union written elsewhere for now holds cards no one saved;
    // nor when the history knows the version (`stamp`, the file lines'),
    // unless it is one from before ours: its events are in the history.
    void NoteCardsPutBack(const QString &fileName, const QList<RecordLine> &fileLines,
                          const RegisterStamp &stamp, const RecordCollation &collation);

private:
    static constexpr int MaximumSaveAttempts = 20;

    struct Merging;
    struct SaveRun;
    // Saves the store, with the card change made when there is one, merged
    // with what changed on disk; see Save.
    bool SaveRegister(RecordStore &store, const QString &fileName,
                      const std::optional<CardChange> &change, const ApplySaved &apply);
    void MergeFile(Merging &merging, const QString &fileName,
                   const std::optional<CardChangePlan> &plan, FileIdentity *identity) const;
    void MergeLinesOf(Merging &merging, const QByteArray &bytes,
                      const std::optional<CardChangePlan> &plan) const;
    bool MergeDisplaced(Merging &merging, const QString &fileName, const QString &displaced,
                        const std::optional<CardChangePlan> &plan,
                        ConflictCopies &displacedCopies) const;
    void Saved(const SaveRun &run, const FileIdentity &written, const RegisterStamp &stamp);
    RegisterStamp BaseStamp();
    RegisterStamp StampOfChange(const RecordStore &store, const CardChangePlan &plan);
    struct FileStamps
    {
        RegisterStamp whole;
        RegisterStamp withoutProvisional;
        bool ours = false; // the version this run last read or wrote
    };
    bool FileKnown(const FileStamps &file, const CardHistory &history) const;
    static bool Knows(const CardHistory &history, const FileStamps &file);
    FileStamps ReadFileStamps(const QString &fileName, const RecordCollation &collation);
    RegisterStamp WithoutProvisional(RegisterStamp stamp, const QList<RecordLine> &lines);
    bool Provisional(const RecordLine &line);
    CardHistory EventsOf(const std::optional<CardChangePlan> &plan, const RecordStore &store) const;
    enum class CopyState
    {
        Known,   // merged by the history, then removed
        Waiting, // merged as additions for now, left beside the file
        Unknown  // merged as additions, then removed
    };
    struct CopyMerge
    {
        ConflictCopies copies;   // all those read
        QList<CopyState> states; // each copy's
        QList<qint64> seenSince; // each copy's first look in this run (CardHistory::Now)
        ConflictCopies done;     // those removed once the register is saved
        CardHistory history;
        FileStamps file;
        bool fileKnown = false;
    };
    CopyMerge ReadCopies(const QString &fileName, const RecordStore &store,
                         const CardHistory &events);
    QList<CopyState> JudgeCopiesAndTimeTheirWaits(const ConflictCopies &copies,
                                                  const FileStamps &file,
                                                  const CardHistory &history,
                                                  QList<qint64> *seenSince);
    // `kept`: the cards taken from copies merged as additions for good.
    QList<RecordLine> MergeCopies(const CopyMerge &merge, QList<RecordLine> lines,
                                  const RecordCollation &collation, QList<RecordLine> *provisional,
                                  QList<RecordLine> *kept = nullptr) const;
    void MergeChanges(SaveRun &run);
    QList<RecordLine> SavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere);
    void KeepCardsSavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere);
    bool TrySave(SaveRun &run);
    bool NothingToMerge(const CopyMerge &copies, const RecordStore &store,
                        const QString &fileName) const;
    void RemoveCopiesMerged(const QString &fileName, const CopyMerge &merge,
                            const ConflictCopies &displaced);
    void TakenForNow(const QString &fileName, const QList<RecordLine> &provisional);
    void RestoreWaitingCopies(const QString &fileName);
    void ForgetWaitingCopies(const QString &fileName);
    void KeepWaitingCopies(const QString &fileName);
    void JoinHistoryCopies(const QString &fileName);
    void GuardAgainstSiblings(const QString &fileName, const RecordCollation &collation);
    bool OwnVersionAtStake(const QString &fileName) const;
    bool PutBackOwnVersion(const QString &fileName, const RecordCollation &collation);
    std::optional<bool> KnownToTheHistory(const QString &fileName, const FileIdentity &current,
                                          const FileStamps &file);
    struct ChangeFromOwn
    {
        QList<RecordLine> own;
        QList<RecordLine> taken; // of ours, missing with no deletion
        QList<RecordLine> removed;
        QList<RecordLine> added;
    };
    std::optional<ChangeFromOwn> CompareWithOwn(const QString &fileName, const FileStamps &file,
                                                const RecordCollation &collation);
    enum class Verdict
    {
        Successor,
        Followed,
        Sibling
    };
    std::optional<Verdict> Judge(const QString &fileName, const FileStamps &file, bool known,
                                 const ChangeFromOwn &change);
    bool OwnVersionStillGuarded(const QString &fileName);
    void PutBack(const QString &fileName, const QList<RecordLine> &own, qsizetype lacking);
    bool StillWaiting(const QString &fileName, const FileStamps &file,
                      const QHash<QByteArray, qint64> *machinesThen = nullptr);
    qint64 UnconfirmedFor() const;
    void KeepUnconfirmed(const QString &fileName);
    void ForgetUnconfirmed(const QString &fileName);
    void RestoreUnconfirmed(const QString &fileName);
    static bool NoMachineWroteSince(const CardHistory &now, const QHash<QByteArray, qint64> &then);
    bool ReturnedToAnEarlierVersion(const QString &fileName, const QByteArray &ownKey,
                                    const FileStamps &file, const CardHistory &known,
                                    QHash<QByteArray, qint64> *machinesThen);
    static bool WrittenSince(const std::optional<CardHistory> &then, const CardHistory &known,
                             const QList<RecordLine> &removed, const QList<RecordLine> &added);
    void FollowAnotherProgram(const QString &fileName, const QList<RecordLine> &removed,
                              const QList<RecordLine> &added);
    struct SaveDelta
    {
        QList<RecordLine> added;
        QList<RecordLine> removed;
    };
    SaveDelta DeltaOf(const SaveRun &run) const;
    void OwnVersionWritten(const QString &fileName, const FileIdentity &written,
                           const RegisterStamp &stamp, const RecordCollation &collation,
                           const SaveDelta &delta = {});
    void GuardWrittenMeanwhile(const QString &fileName, const FileIdentity &written,
                               const RecordCollation &collation, const SaveDelta &delta);
    void ForgetOwn(const QString &fileName);
    void WaitForOwnVersion();
    bool HistoryReplaced(const QString &fileName) const;
    void WriteBackReplacedHistory(const QString &fileName);
    // Whether events that could not be written wait for the next write.
    enum class KeepOnFailure
    {
        Yes,
        No // those of a save still under way: kept once it is done
    };
    bool WriteEvents(const QString &fileName, const CardHistory &events,
                     KeepOnFailure keep = KeepOnFailure::Yes);
    void HistoryNotSaved(const RecordFileError &error);
    void RecordWritten(const SaveRun &run, const RegisterStamp &stamp);
    void WrittenAheadInVain(const SaveRun &run);
    const CardHistory &CurrentHistory(const QString &fileName);

    QList<RecordLine> m_base;
    FileIdentity m_identity; // a file that does not exist yet, until loaded
    // Conflict copies merged or passed over in this run: each version once.
    QList<FileIdentity> m_handledCopies;
    QList<FileIdentity> m_handledHistoryCopies; // the history's own copies
    // Events not yet in the history file, and the history as last read or
    // written.
    CardHistory m_pendingEvents;
    CardHistory m_knownHistory;
    FileIdentity m_knownHistoryIdentity; // of the file it was read from or written to
    qint64 m_historyWholeSize = 0;       // when last read or written whole
    static constexpr qsizetype MaximumPendingVersions = 16;
    std::optional<QString> m_historyProblem; // the first failed history write of the run
    bool m_historyProblemTaken = false;
    // The base's stamp, when known, and the cards deleted from the store
    // since (the store is the base without them until the next save).
    std::optional<RegisterStamp> m_baseStamp;
    std::optional<FileFingerprint> m_baseBytes;
    QList<RecordLine> m_deletedLines;
    // Conflict copies waiting for history, and since when.
    struct WaitingCopy
    {
        FileIdentity identity;
        QByteArray stampKey; // of its lines
        QElapsedTimer since;
        qint64 seenSince; // CardHistory::Now() at the first look, in this run or an earlier one
    };
    static qint64 WaitedFor(const WaitingCopy &copy);
    QList<WaitingCopy> m_waitingCopies;
    // Cards taken from waiting copies: merged again, they count as the
    // copy's alone. Also by key, as a later run knows them (see
    // WaitingCopiesState), with what is kept on disk.
    QSet<RecordLine> m_provisional;
    QSet<QByteArray> m_provisionalKeys;
    QHash<QByteArray, qint64> m_restoredSeen; // first looks of an earlier run, by stamp key
    WaitingCopiesState m_keptWaiting;
    // While copies wait: the version, not in the history, that the register
    // on disk was built on (without the cards taken for now). Until the
    // history knows it, no version written is recorded as known.
    QByteArray m_dependsOn;
    std::chrono::milliseconds m_historyWait{60000};
    // The last version written on this machine (see ownversion.h), by its
    // stamp key, until a version that replaced it is known to hold its
    // cards; and the file it was written as.
    QByteArray m_ownVersionKey;
    FileIdentity m_ownVersionFile;
    FileIdentity m_lastWritten;        // the register as this run last wrote it
    QFuture<bool> m_keepingOwnVersion; // its copy, while it is made
    // The history as this run knew it before a version that does not know
    // our last one took its place: written back if that version proves a
    // sibling (the sync tool kept the other machine's history).
    CardHistory m_replacedHistory;
    // A version that replaced ours, while it waits to be judged (see
    // PutBackOwnVersion): unknown to the history, or one from before ours
    // (then with the machines that had written the history up to ours).
    // Kept for a restart (see UnconfirmedVersionState).
    struct Unconfirmed
    {
        UnconfirmedVersionState kept;
        QElapsedTimer since;
        QHash<QByteArray, qint64> machinesThen;
    };
    std::optional<Unconfirmed> m_unconfirmed;
    bool m_unconfirmedKept = false; // a state file may be there
};
