#pragma once

#include "record/cardchangeplan.h"
#include "record/cardhistory.h"
#include "record/registerbase.h"

#include <QByteArrayList>
#include <QFuture>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class RecordFileError;

// This run's side of one register's history (the file: cardhistory.h): the
// events not yet in the file (pending) and the history as last read or
// written. Events are appended, or the file is written whole when it is
// new, has conflict copies to join, or has doubled since last written
// whole. Events that cannot be written wait for the next write, within the
// size bound. Write with the register's directory locked (DataDirectoryLock).
//
// A history that lacks the versions this run builds on may take the file's
// place (a sync tool kept another machine's and dropped ours): the one this
// run knew is kept aside, to be joined in again (WriteBackReplaced) once it
// is plain that it was replaced.
class RegisterHistory
{
public:
    // `base`: the register's, whose size sets the bound. `builtOn`: the
    // stamp keys of the versions this run builds on.
    RegisterHistory(const RegisterBase &base, std::function<QByteArrayList()> builtOn)
        : m_base(base), m_builtOn(std::move(builtOn))
    {
    }

    void Bind(const QString &registerFileName);
    // Reads the history, once the register is read: on a pool thread, so
    // that a large one does not hold up the start; taken when first needed.
    void Read();

    CardHistory &Pending() { return m_pending; }
    const CardHistory &Known()
    {
        TakeRead();
        return m_known;
    }
    // The history as it is on disk now: read again only when its file
    // changed since this run last read or wrote it.
    const CardHistory &Current();
    // Whether the file changed since this run last read or wrote it, and
    // whether it is another file: replaced, not appended to.
    bool Moved() const;
    bool Replaced() const;

    // The pending events, the card replaced and the card saved.
    CardHistory EventsOfSave(const std::optional<CardChangePlan> &plan,
                             const RecordStore &store) const;

    // Whether events that could not be written wait for the next write.
    enum class KeepOnFailure
    {
        Yes,
        No // those of a save still under way: kept once it is done
    };
    // Adds the events, and the pending ones, to the file; false when that failed.
    bool Write(const CardHistory &events, KeepOnFailure keep = KeepOnFailure::Yes);
    // Another program's change followed: its deletions and saves, dated
    // now, go to the file at once; the pending events wait for the next
    // save.
    void WriteOtherProgramsChange(const QList<RecordLine> &removed, const QList<RecordLine> &added);
    // Conflict copies of the history alone are joined into it and removed;
    // each version of one once in a run.
    void JoinCopies();

    // Events of a history that another one replaced, to be joined in again.
    void KeepReplaced(const CardHistory &events) { m_replaced.Join(events); }
    void WriteBackReplaced();

    // Why the history could not be written, the first time in this run that
    // it could not; nothing before that, and nothing ever after.
    std::optional<QString> TakeProblem();

private:
    void TakeRead();
    void SaveWhole(const CardHistory &events, EventsFrom from);
    void NotSaved(const RecordFileError &error);
    qsizetype Bound() const { return CardHistory::CardEventBound(m_base.lines.size()); }

    static constexpr qsizetype MaximumPendingVersions = 16;
    const RegisterBase &m_base;
    std::function<QByteArrayList()> m_builtOn;
    QString m_fileName;    // the register's
    QString m_historyName; // its history's
    CardHistory m_pending;
    CardHistory m_known;
    QFuture<CardHistory> m_reading; // m_known, while it is read
    FileIdentity m_knownIdentity;   // of the file it was read from or written to
    qint64 m_wholeSize = 0;         // when last read or written whole
    CardHistory m_replaced;
    QList<FileIdentity> m_handledCopies;
    std::optional<QString> m_problem; // the first failed write of the run
    bool m_problemTaken = false;
};
