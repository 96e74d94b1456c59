#pragma once

#include "record/cardchangeplan.h"
#include "record/recordstore.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>

class DataFileWatcher;
class HeldDirectory;
class RecordFileSync;

struct SavedCard
{
    enum Outcome
    {
        Saved,        // the file holds the card; the store too
        AlreadyStored // a new card equal to a stored one: nothing changed
    };
    Outcome outcome = Saved;
    int position = -1; // the card's position in the store
};

// The register of one run: the store of all cards and the data file kept in step with it, whose
// life it owns from Open(): loading, saving, following other programs' changes, merging conflict
// copies. Each store change is announced before and after, by position, for a view to follow.
class CardRegister : public QObject
{
    Q_OBJECT
public:
    explicit CardRegister(const QLocale &collation = UserCollationLocale(),
                          QObject *parent = nullptr);

    // Makes `fileName` the data file for good: loads it (RecordFileSync::Open),
    // merges and saves the conflict copies beside it, and follows other programs'
    // changes (Refresh) and moves of its folder (HeldDirectory). Throws EFOpenError, or
    // SealError for a locked register its keys do not open (registerseal.h): the store
    // stays empty, and saves are refused so the unread file is never replaced.
    void Open(const QString &fileName);
    // Where the file is now, as the user knows it.
    QString FileName() const;
    // The file's path as opened (through the held folder), and the version
    // of it last read or written.
    const QString &FilePath() const { return m_fileName; }
    const FileIdentity &FileRead() const;
    bool LoadFailed() const { return m_loadFailed; }

    // Merges the conflict copies beside the file, saves and removes them; true
    // when any. Throws as SaveCard does; nothing is merged after a failed load.
    bool MergeConflictCopies();

    const RecordStore &Store() const { return m_store; }
    int Count() const { return m_store.Count(); }
    const RecordLine &Get(int position) const { return m_store.Get(position); }
    int IndexOf(const RecordLine &line) const { return m_store.IndexOf(line); }

    // Removes the card from the store; the file keeps it until the next save.
    void Delete(int position);

    // Saves a card in place of the one at `replaced`, or -1 for a new card (see
    // RecordFileSync::Save); a failed write changes nothing, a merged register is
    // announced as a reset. Throws UnreadDataFileError, EFOpenError, EFCreateError or EWriteError.
    SavedCard SaveCard(const RecordLine &line, int replaced);

    // On the watcher's notice: reads the file in the background once final, merges it into the
    // store as a save would (MergeLines), writing nothing (a file gone, unreadable or unchanged
    // leaves it), in one step, as a reset; conflict copies are merged then, then refreshed().
    void Refresh();
    // How long a conflict copy waits for the other side's history; a minute unless set.
    void SetHistoryWait(std::chrono::milliseconds wait);
    // While held (a window shows one of its cards) the register does not change by
    // itself: a refresh asked for, or a read's result, waits for the release.
    void Hold(bool held);
    ~CardRegister() override;

signals:
    void aboutToRemove(int position);
    void removed();
    void aboutToInsert(int position);
    void inserted();
    void aboutToReset();
    void reset();
    void refreshed(); // whether or not the refresh changed the store
    // An error met while following the file by itself (merging copies after a refresh), to report.
    void failed(const std::exception_ptr &error);
    // The cards' history beside the file could not be written (once a run,
    // with why): merges of conflict copies then keep more than they should.
    void historyNotKept(const QString &why);
    // Beside a locked register: plain versions of it (an older version's
    // save) were merged into it and removed; their names as shown.
    void plainVersionsMerged(const QStringList &names);
    // Conflict copies left where they are, unmerged, because another
    // passphrase seals them; their names as shown, each version once.
    void copiesLockedElsewhere(const QStringList &names);
    // A refresh found the locked register sealed with another passphrase (a
    // new one given on another machine): the store stays as it is, and
    // saves are refused until it is opened with that passphrase.
    void lockedWithAnotherPassphrase();

private:
    void RemoveAt(int position);
    void ScheduleWaitingCopy();
    void InsertAt(int position, const RecordLine &line);
    void Follow(const SavedRegister &saved);
    void ReplaceAll(const QList<RecordLine> &sortedLines);
    void StartRefresh();
    void FinishRefresh();
    void MergeCopiesThenTellRefreshed();
    void TellOfHistoryProblem();
    void TellOfPlainVersionsMerged(const QStringList &before);

    RecordStore m_store;
    std::unique_ptr<HeldDirectory> m_directory; // made by Open
    QString m_fileName;                         // through m_directory
    std::unique_ptr<RecordFileSync> m_file;
    DataFileWatcher *m_watcher = nullptr; // made by Open
    bool m_loadFailed = false;
    quint64 m_version = 0; // counts changes of the store
    bool m_held = false;
    QTimer m_waitingCopy;
    struct RefreshState; // a read in the background; see cardregister.cpp
    std::unique_ptr<RefreshState> m_refresh;
};
