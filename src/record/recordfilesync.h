#pragma once

#include "record/cardchangeplan.h"
#include "record/siblingguard.h" // and the classes it guards with

#include <QByteArrayList>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// The save of one register, kept in step with its data file while other
// writers (a second running copy, a text editor, a sync tool) change the
// file meanwhile. Every save is made against the base (registerbase.h) and
// written through a DataSaveFile (datasavefile.h); the store changes only
// once the file holds the new register. When the file is no longer the
// base, it is read again (once final, see ReadFinalDataFile) and the new
// register is their three-way merge (MergeLines); should the file change
// again before the new one takes its place, it is merged again, and a
// version renamed into place at that very moment is merged and saved too.
// Conflict copies are merged in by ConflictCopyBook, the save's events go
// to RegisterHistory, and a version that replaced this machine's last one
// is judged first by SiblingGuard.
//
// What it keeps true between the register and its history, whoever changed
// the register: no card in the register has "deleted" as its latest event
// once this run has seen it there, and a card that left it has "deleted"
// (this run's own acts with the next save; what another program, an editor
// or a restored backup, did once judged, at once and dated then); and a
// version recorded is byte for byte the version written, and recorded only
// after its events, which are in the history before the register changes.
// Where a step fails or is killed between the two files, they disagree only
// on the safe side: a card kept that was deleted, never a card the user
// saved removed.
class RecordFileSync
{
public:
    RecordFileSync() = default;
    RecordFileSync(const RecordFileSync &) = delete;
    RecordFileSync &operator=(const RecordFileSync &) = delete;

    // Removes copies left by earlier saves that were killed part-way, then
    // loads the store from the file when it exists (see DataFileExists) and
    // makes that the base; a missing file is an empty base. Throws
    // EFOpenError, leaving the store empty.
    void Open(RecordStore &store, const QString &fileName);

    // Makes the store hold the new register once the file does: the planned
    // change made (no copy), or the merged register taken whole.
    using ApplySaved = std::function<void(const SavedRegister &saved)>;

    // Writes the store with the change made (without one: with the conflict
    // copies not yet handled), merged with what changed on disk, then makes
    // the store follow through `apply` (by default directly); it becomes the
    // base. The saved card counts as added even when the base held it, so
    // the merge keeps it. Returns false, having written nothing, when there
    // is neither a change nor anything to merge. Throws the DataSaveFile's
    // errors, and EFOpenError when the changed file cannot be read or never
    // settles: store and file stay untouched then, except after
    // EDirectorySyncError, when the store was changed too: the next save
    // builds on it. Events the history cannot take are written with the
    // next save (see TakeHistoryProblem).
    bool Save(RecordStore &store, const QString &fileName, const std::optional<CardChange> &change,
              const ApplySaved &apply = {});
    // Saves as Save does without a change, when conflict copies not yet
    // handled lie beside the file; otherwise writes nothing and returns false.
    bool SaveConflictCopies(RecordStore &store, const QString &fileName,
                            const ApplySaved &apply = {});

    // A card was deleted from the store; the deletion is recorded in the
    // history with the next save.
    void Deleted(const RecordLine &line);
    // How long a conflict copy waits for the other side's history.
    void SetHistoryWait(std::chrono::milliseconds wait)
    {
        m_copies.SetHistoryWait(wait);
        m_guard.SetHistoryWait(wait);
    }
    // Milliseconds until a conflict copy that waits for history is due to be
    // merged (call SaveConflictCopies then), or -1 when none waits.
    qint64 NextWaitingCopy() const;
    std::optional<QString> TakeHistoryProblem() { return m_history.TakeProblem(); }
    QStringList TakeCopiesLockedElsewhere() { return m_copies.TakeLockedElsewhere(); }

    const QList<RecordLine> &Base() const { return m_base.lines; }
    const std::optional<RegisterStamp> &BaseStampIfKnown() const { return m_base.stamp; }
    const std::optional<FileFingerprint> &BaseBytes() const { return m_base.bytes; }
    const FileIdentity &Identity() const { return m_base.identity; }
    // The file was read again and merged into the store outside a save: its
    // lines (with their `stamp` and the file's `bytes`, when made) and its
    // identity become the base.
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

    struct SaveRun;
    bool TrySave(SaveRun &run);
    void MergeChanges(SaveRun &run);
    QList<RecordLine> SavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere);
    void KeepCardsSavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere);
    void Saved(const SaveRun &run, const FileIdentity &written, const RegisterStamp &stamp);
    void Written(const SaveRun &run, const FileIdentity &written, const RegisterStamp &stamp);
    void RecordWritten(const SaveRun &run, const RegisterStamp &stamp);
    void WrittenAheadInVain(const SaveRun &run);

    RegisterBase m_base;
    RegisterHistory m_history{
        m_base, [this] {
            return QByteArrayList{m_guard.OwnVersionKey(), m_base.StampKeyIfKnown()};
        }};
    ConflictCopyBook m_copies{m_base};
    SiblingGuard m_guard{m_base, m_history, m_copies};
};
