#pragma once

#include "record/conflictcopybook.h"
#include "record/registerbase.h"
#include "record/registerhistory.h"
#include "record/waitingcopies.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// Guards this machine's last version of the register (ownversion.h) against
// a sibling: a version written by this program (the history knows it) that
// replaced ours without having seen it, lacking cards of ours that no event
// deleted (the sync tool kept the other machine's version and dropped ours,
// or made no conflict copy). Ours is then put back beside the file as a
// conflict copy, with the history this run knew, and merged.
//
// A version the history does not know (an editor's, or one whose history
// has not come yet), or an earlier one come back with no machine writing
// the history since (an undo, a restored backup), keeps ours guarded for
// the history wait, through saves here too, which go to it as well; the
// wait survives a restart (UnconfirmedVersionState). A history that comes
// meanwhile judges it; otherwise another program's change is followed: what
// it took out is deleted and what it put in saved, in the history at once.
//
// Call Guard(), Written() and the judging ones with the register's
// directory locked; WaitForCopy() without it (the copy takes it).
class SiblingGuard
{
public:
    SiblingGuard(RegisterBase &base, RegisterHistory &history, ConflictCopyBook &copies)
        : m_base(base), m_history(history), m_copies(copies)
    {
    }
    ~SiblingGuard();
    SiblingGuard(const SiblingGuard &) = delete;
    SiblingGuard &operator=(const SiblingGuard &) = delete;

    void Bind(const QString &registerFileName) { m_fileName = registerFileName; }
    // Takes up the version guarded once the register is read (`identity`,
    // `stamp`). A machine that has not written it yet guards the version it
    // read: another program's change of it is then judged too.
    void Restore(const FileIdentity &identity, const RegisterStamp &stamp,
                 const RecordCollation &collation);
    void SetHistoryWait(std::chrono::milliseconds wait) { m_historyWait = wait; }

    // Whether anything may be at stake: a version waits to be judged, the
    // file is not the one guarded, or the history was replaced.
    bool NeedsALook() const;
    // What a sync tool may have put in place of ours without having seen
    // it: the register (see PutBackOwnVersion) and the history (see
    // RegisterHistory::WriteBackReplaced). Throws EFOpenError, EFCreateError
    // or EWriteError, keeping ours, when the file or the copy cannot be read
    // or written.
    void Guard(const RecordCollation &collation);

    // What the user changed with a save: the card saved, the card it
    // replaced and those deleted since the last save.
    struct SaveDelta
    {
        QList<RecordLine> added;
        QList<RecordLine> removed;
    };
    // The register is on disk as written: it is this machine's own version
    // now, copied on a pool thread after the save.
    void Written(const FileIdentity &written, const RegisterStamp &stamp,
                 const RecordCollation &collation, const SaveDelta &delta = {});
    // The copy of the own version under way is done; its key let go if it failed.
    void WaitForCopy();

    const QByteArray &OwnVersionKey() const { return m_ownVersionKey; }
    // Whether `stamp` is the version that waits to be judged: written again
    // unchanged, its history can only come from elsewhere.
    bool JudgedLater(const QByteArray &stampKey) const;
    // Milliseconds until the version that waits is due to be judged, or -1.
    qint64 NextDue() const;

    // Whether the file is a version from before ours (`ownKey`: the history
    // kept with ours knows it) come back (see the class), not another
    // machine's version nor a later one of a running copy here.
    bool ReturnedToAnEarlierVersion(const QByteArray &ownKey, const FileStamps &file,
                                    const CardHistory &known,
                                    QHash<QByteArray, qint64> *machinesThen);

private:
    bool AtStake() const;
    bool PutBackOwnVersion(const RecordCollation &collation);
    std::optional<bool> KnownToTheHistory(const FileIdentity &current, const FileStamps &file);
    struct ChangeFromOwn
    {
        QList<RecordLine> own;
        QList<RecordLine> taken; // of ours, missing with no deletion
        QList<RecordLine> removed;
        QList<RecordLine> added;
    };
    std::optional<ChangeFromOwn> CompareWithOwn(const FileStamps &file,
                                                const RecordCollation &collation);
    enum class Verdict
    {
        Successor,
        Followed,
        Sibling
    };
    std::optional<Verdict> Judge(const FileStamps &file, bool known, const ChangeFromOwn &change);
    bool StillGuarded();
    void PutBack(const QList<RecordLine> &own, qsizetype lacking);
    bool StillWaiting(const FileStamps &file,
                      const QHash<QByteArray, qint64> *machinesThen = nullptr);
    qint64 UnconfirmedFor() const;
    void KeepUnconfirmed();
    void ForgetUnconfirmed();
    void RestoreUnconfirmed();
    void WrittenMeanwhile(const FileIdentity &written, const RecordCollation &collation,
                          const SaveDelta &delta);
    void ForgetOwn();

    RegisterBase &m_base;
    RegisterHistory &m_history;
    ConflictCopyBook &m_copies;
    QString m_fileName;
    std::chrono::milliseconds m_historyWait{60000};
    // The version guarded, by its stamp key, until a version that replaced
    // it is known to hold its cards; and the file it was written as.
    QByteArray m_ownVersionKey;
    FileIdentity m_ownVersionFile;
    QFuture<bool> m_keeping; // its copy, while it is made
    // A version that replaced ours, while it waits to be judged: unknown to
    // the history, or one from before ours (then with the machines that had
    // written the history up to ours).
    struct Unconfirmed
    {
        UnconfirmedVersionState kept;
        QElapsedTimer since;
        QHash<QByteArray, qint64> machinesThen;
    };
    std::optional<Unconfirmed> m_unconfirmed;
    bool m_unconfirmedKept = false; // a state file may be there
};
