#pragma once

#include "record/datafile.h"
#include "record/recordline.h"
#include "record/registerstamp.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// What this program did to cards, kept beside the register so that the
// merge of two versions (a conflict copy that a folder-syncing tool made)
// can tell a card deleted on one side from a card added on the other.
//
// The file is hidden beside the register's resolved target, named after it
// (".chipnote.txt.history"), owner-only (0600), and travels with the
// register through the sync tool. It holds no values: a card is known by a
// hash of its line. One event a line, after a header:
//   chipnote card history 1
//   d 0123456789abcdef0123456789abcdef 1781600000000
//   s fedcba9876543210fedcba9876543210 1781600000123
//   v 00000000000f424101e2c3b4a5968778 1781600000124
// "d" the card was deleted (or replaced by an edit), "s" it was saved, "v"
// a version of the register was written (its RegisterStamp), "m" a
// machine wrote to the file (its key, see ThisMachineKey), "c" (with a
// key of zeros) events up to that time were dropped for the size bound
// (see KeepLatestCardEvents); the number is the time, in milliseconds
// since 1970 (UTC). Earlier versions of the program pass over "m" and "c"
// lines. For each card the latest event counts; at equal times, saved. Two
// versions join by keeping the latest event of each card, so copies of the
// file merge in any order and any number of times. Events older than
// KeepDays (versions: older than VersionKeepDays) are dropped when the file
// is written; lines that cannot be read are passed over. A version in the
// history tells that the events up to it are there too: they are written
// after the register. A CardHistory holds the events, read or to be written.
class CardHistory
{
public:
    enum class Event : char
    {
        Deleted = 'd',
        Saved = 's',
        Version = 'v',
        Machine = 'm' // a machine that writes the history, by its key, and its clock then
    };
    static constexpr qint64 KeepDays = 400;
    static constexpr qint64 VersionKeepDays = 30;
    // The end of the year 9999 (UTC): a later time read from a history is
    // garbage and passed over, so that no event is dated where nothing can
    // come after it.
    static constexpr qint64 LatestTime = 253402300799999;

    void Record(const RecordLine &line, Event event, qint64 time = Now());
    std::optional<Event> Latest(const RecordLine &line) const;
    void Forget(const RecordLine &line) { m_entries.remove(KeyOf(line)); }
    std::optional<qint64> LatestEventTime(const RecordLine &line) const;
    void RecordVersion(const RegisterStamp &stamp, qint64 time = Now());
    // This machine writes the history now (see ToBytes).
    void RecordMachine(const QByteArray &machineKey, qint64 time = Now());
    bool KnowsVersion(const RegisterStamp &stamp) const { return KnowsVersion(stamp.Key()); }
    bool KnowsVersion(const QByteArray &stampKey) const;
    void Join(const CardHistory &other);
    // Only the cards whose latest event is a deletion at `time` or later.
    CardHistory DeletionsSince(qint64 time) const;
    // Joins this run's own events. One dated before a known event that lies
    // in the future (stamped by a clock that was ahead) is moved just after
    // it, so what was done here last counts.
    void JoinOwn(const CardHistory &own) { Join(own.DatedAfter(*this)); }
    // This run's own events, each dated as JoinOwn would join it to `known`.
    CardHistory DatedAfter(const CardHistory &known) const;
    // Keeps only the `count` latest versions (the cards' events all stay).
    void KeepLatestVersions(qsizetype count);
    // The size bound: at most this many cards' events are kept for a
    // register of `cards` cards, and never fewer than MinimumCardEvents.
    static constexpr qsizetype MinimumCardEvents = 100'000;
    static qsizetype CardEventBound(qsizetype cards);
    // Keeps only the `count` latest cards' events. A deletion no later than
    // the latest event dropped no longer counts (Latest tells nothing of
    // its card): a later event of that card may have been among those
    // dropped, so the card is kept. Read back (Parse), the cut counts only
    // in a history of half MinimumCardEvents or more.
    void KeepLatestCardEvents(qsizetype count);
    // The machines that wrote the history, by key, with their latest write.
    QHash<QByteArray, qint64> Machines() const;
    bool IsEmpty() const { return m_entries.isEmpty(); }
    qsizetype Size() const { return m_entries.size(); }

    static CardHistory Parse(QByteArrayView bytes);
    // Sorted by card, without the events older than KeepDays (versions:
    // VersionKeepDays) before the earliest of `now` and the clocks of the
    // machines that wrote it (as each last did, those of the last
    // 2 * KeepDays by the latest): a machine whose clock runs far ahead
    // drops nothing the others still need.
    QByteArray ToBytes(qint64 now = Now()) const;
    // The event lines alone, all of them, as appended to a file.
    QByteArray Lines() const;

    // A card's key in the file: 32 hex digits of the SHA-256 of its line;
    // while a locked register is in use, its keyed hash (SealKeys::CardKeyOf).
    static QByteArray KeyOf(const RecordLine &line);
    // 32 lower-case hex digits, as the file's keys (cards, versions, machines).
    static bool IsKey(QByteArrayView key);

    // Milliseconds since 1970 (UTC), rising with every call in a run, so
    // that two events of one run are never taken for simultaneous.
    static qint64 Now();

private:
    struct Entry
    {
        Event event;
        qint64 time;
    };
    void Note(const QByteArray &key, Entry entry);

    QHash<QByteArray, Entry> m_entries; // by the hex hash of the line
    qint64 m_cutAt = -1;                // events up to it may have been dropped
};

// This machine's key in histories: 32 hex digits, random, made once and
// kept in the local state folder (see localstate.h), which stands for the
// machine; for this run only when it cannot be kept.
QByteArray ThisMachineKey();

QString CardHistoryFileName(const QString &registerFileName);

// The register's history joined with the conflict copies sync tools made of
// it (their paths go to `copies`). Only a regular file (not a link) of the
// register's owner is read; a history missing, unreadable or foreign adds
// nothing.
CardHistory ReadCardHistory(const QString &registerFileName, QStringList *copies = nullptr);

// Appends the events' lines to the history file, synced: a save's events go
// so before the register, and its version after. Only to this user's
// regular file (never through a link); one that does not end with a line
// end gets one first. Returns false, having appended nothing or to a file no
// longer there, when the file is missing or was replaced meanwhile: write it
// whole then (SaveCardHistory). *appended is the file's identity once
// synced. Call with the register's directory locked. Throws EFCreateError
// or EWriteError.
bool AppendCardHistory(const QString &registerFileName, const CardHistory &events,
                       FileIdentity *appended);

// Whether events to add are this run's own (joined as JoinOwn does) or
// events known from a history, joined as they are.
enum class EventsFrom
{
    ThisRun,
    Elsewhere
};

// Adds the events to the history file: joined with what it holds and with
// its conflict copies, written whole as an OwnerOnly DataSaveFile merged
// with the version read, then the copies are removed. A version another
// program puts there at that moment is joined in, and written again; copies
// of killed writes are removed first. Call with the register's directory
// locked. Throws EFOpenError, EFCreateError or EWriteError, the file as it
// was; EDirectorySyncError once the new file is in place, the copies not
// yet removed. Returns the history as written, with at most
// `cardEventBound` cards' events (see CardHistory::KeepLatestCardEvents).
CardHistory SaveCardHistory(const QString &registerFileName, const CardHistory &events,
                            EventsFrom from = EventsFrom::ThisRun,
                            qsizetype cardEventBound = CardHistory::MinimumCardEvents);
