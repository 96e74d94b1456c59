#pragma once

#include "record/cardchangeplan.h"
#include "record/conflictcopybook.h"
#include "record/datafile.h"
#include "record/recordstore.h"
#include "record/registerbase.h"
#include "record/registerhistory.h"
#include "record/siblingguard.h"

#include <QByteArrayList>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// The save of one register, kept in step with its data file while other
// writers (a second running copy, a text editor, a sync tool) change the
// file meanwhile. It remembers the base (registerbase.h), and every save is
// made against it:
//
// - The file is written through a DataSaveFile (its contract, errors
//   included, is at the top of datasavefile.h), and the store changes only
//   once the file holds the new register.
// - When the file is no longer the base, it is read again first (once no
//   other program is writing it, see ReadFinalDataFile) and the new
//   register is their three-way merge (MergeLines, registermerge.h). Should
//   the file change again, or be opened for writing, before the new one
//   takes its place, it is merged again; a version another program renamed
//   into place at the very moment of the rename is merged too, and the
//   register saved again.
// - Conflict copies beside the file are merged in by the cards' history
//   (ConflictCopyBook), and removed once the file is written and synced.
// - Before the register changes, the save's events (the cards deleted
//   since the last save, the card replaced, the card saved) are in the
//   history (RegisterHistory); the version written is recorded after it.
// - A version that replaced the last one this machine wrote without having
//   seen it is judged first (SiblingGuard).
//
// What it keeps true between the register and its history, whoever changed
// the register: no card in the register has "deleted" as its latest event
// once this run has seen it there, and a card that left it has "deleted"
// (this run's own acts with the next save; what another program, an editor
// or a restored backup, did once judged, at once and dated then); and a
// version recorded is byte for byte the version written, and recorded only
// after its events. Where a step fails or is killed between the two files,
// they disagree only on the safe side: a card kept that was deleted, never
// a card the user saved removed.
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

    // Called once the file holds the new register, to make the store hold
    // it: either by making the planned change (its card removed and inserted
    // in place, no copy made) or by taking the merged register whole.
    using ApplySaved = std::function<void(const SavedRegister &saved)>;

    // Writes the store with the change made to the file, merged with what
    // changed on disk (see the class); the store is changed only once the
    // file holds it, through `apply` (by default the store is changed
    // directly), and then becomes the base. The saved card counts as added
    // even when the base held it, so the merge keeps it; a merged register
    // reaches `apply` whole (MergedRegister). Throws the DataSaveFile's
    // errors, and
    // EFOpenError when the changed file cannot be read or never settles:
    // store and file stay untouched then, except after EDirectorySyncError,
    // when the store was changed too: the next save builds on it. When the
    // history cannot be written, the events are kept and written with the
    // next save (see TakeHistoryProblem).
    void Save(RecordStore &store, const QString &fileName, const CardChange &change,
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
    void SetHistoryWait(std::chrono::milliseconds wait)
    {
        m_copies.SetHistoryWait(wait);
        m_guard.SetHistoryWait(wait);
    }
    // Milliseconds until a conflict copy that waits for history is due to be
    // merged (call SaveConflictCopies then), or -1 when none waits.
    qint64 NextWaitingCopy() const;
    // Why the history could not be written, the first time in this run that
    // it could not; nothing before that, and nothing ever after.
    std::optional<QString> TakeHistoryProblem();

    const QList<RecordLine> &Base() const { return m_base.lines; }
    const std::optional<RegisterStamp> &BaseStampIfKnown() const { return m_base.stamp; }
    // The fingerprint of the file the base was read from; none once this
    // run wrote the file (its lines in order then).
    const std::optional<FileFingerprint> &BaseBytes() const { return m_base.bytes; }
    const FileIdentity &Identity() const { return m_base.identity; }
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
    // with what changed on disk; see Save. Returns false, having written
    // nothing, when there is neither a change nor anything to merge.
    bool SaveRegister(RecordStore &store, const QString &fileName,
                      const std::optional<CardChange> &change, const ApplySaved &apply);
    bool TrySave(SaveRun &run);
    void MergeChanges(SaveRun &run);
    void MergeFile(Merging &merging, const QString &fileName,
                   const std::optional<CardChangePlan> &plan, FileIdentity *identity);
    void MergeLinesOf(Merging &merging, QList<RecordLine> file,
                      const std::optional<CardChangePlan> &plan) const;
    bool MergeDisplaced(Merging &merging, const QString &fileName, const QString &displaced,
                        const std::optional<CardChangePlan> &plan,
                        ConflictCopies &displacedCopies) const;
    QList<RecordLine> SavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere);
    void KeepCardsSavedAgain(SaveRun &run, const QList<RecordLine> &deletedHere);
    void Saved(const SaveRun &run, const FileIdentity &written, const RegisterStamp &stamp);
    void Written(const SaveRun &run, const FileIdentity &written, const RegisterStamp &stamp);
    RegisterStamp StampOfChange(const RecordStore &store, const CardChangePlan &plan);
    SiblingGuard::SaveDelta DeltaOf(const SaveRun &run) const;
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
