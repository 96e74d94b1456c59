#include "record/cardregister.h"

#include "record/copynames.h"
#include "record/lockedregister.h"
#include "record/registermerge.h"
#include "record/sealing.h"

#include "record/datafile.h"
#include "record/datafilewatcher.h"
#include "record/helddirectory.h"
#include "record/recorderrors.h"
#include "record/recordfilesync.h"
#include "record/registerbase.h"
#include "record/sortedlines.h"

#include <QCoreApplication>

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>
#include <variant>

namespace {

// What a background read found: the file's lines and identity, the store merged in.
struct RefreshedFile
{
    bool read = false;
    bool otherPassphrase = false; // the file is sealed with another one now
    ReadRegister file;
    QList<RecordLine> merged;
};

// On a pool thread, with copies only: lists are shared until changed, a collation is not
// shared between threads. A file that is the base in order with lines added (appended, or
// put in place by another copy) is read in parts against it; any other is read and sorted whole.
RefreshedFile
ReadAndMerge(const QString &fileName, const std::shared_ptr<const RecordCollation> &collation,
             const QList<RecordLine> &base, const std::optional<RegisterStamp> &baseStamp,
             const std::optional<FileFingerprint> &baseBytes, const QList<RecordLine> &ours)
{
    RefreshedFile result;
    try {
        const RegisterStamp stamp = baseStamp ? *baseStamp : RegisterStamp::Of(base);
        result.file = ReadRegisterFile(fileName, *collation, base, stamp, baseBytes);
        result.merged = MergeLines(base, ours, result.file.lines, *collation);
        result.read = true;
    } catch (const SealError &error) {
        result.otherPassphrase = error.GetKind() == SealError::Kind::WrongPassphrase;
    } catch (const RecordFileError &) {
        // Unreadable: the store stays as it is.
    }
    return result;
}

} // namespace

struct CardRegister::RefreshState
{
    QFutureWatcher<RefreshedFile> watcher;
    bool busy = false;    // a read runs, or its result waits for the hold to end
    bool pending = false; // asked for while a read ran or while held
    quint64 version = 0;  // of the store the merge was made from
};

CardRegister::CardRegister(const QLocale &collation, QObject *parent)
    : QObject(parent), m_store(collation), m_file(std::make_unique<RecordFileSync>()),
      m_refresh(std::make_unique<RefreshState>())
{
    connect(&m_refresh->watcher, &QFutureWatcher<RefreshedFile>::finished, this,
            &CardRegister::FinishRefresh);
    m_waitingCopy.setSingleShot(true);
    connect(&m_waitingCopy, &QTimer::timeout, this, &CardRegister::Refresh);
}

void CardRegister::Open(const QString &openedName)
{
    m_directory = std::make_unique<HeldDirectory>(openedName);
    const QString &fileName = m_directory->FilePath();
    m_fileName = fileName;
    // Only with an application: without one no event loop delivers its notices.
    if (QCoreApplication::instance() && !m_watcher) {
        m_watcher = new DataFileWatcher(this);
        connect(m_watcher, &DataFileWatcher::changed, this, &CardRegister::Refresh);
    }
    if (m_watcher)
        m_watcher->Watch(fileName);
    RecordStore loaded(m_store); // the same collation
    loaded.Replace({});
    m_loadFailed = true;
    m_file->Open(loaded, fileName); // leaves `loaded` empty when it throws
    m_loadFailed = false;
    ReplaceAll(loaded.Lines());
    MergeConflictCopies();
}

QString CardRegister::FileName() const
{
    return ShownFileName(m_fileName);
}

bool CardRegister::MergeConflictCopies()
{
    if (m_loadFailed)
        return false;
    const QStringList plain = PlainCopiesBeside(m_fileName);
    const bool merged = m_file->SaveConflictCopies(
        m_store, m_fileName, [this](const SavedRegister &saved) { Follow(saved); });
    TellOfPlainVersionsMerged(plain);
    ScheduleWaitingCopy();
    TellOfHistoryProblem();
    return merged;
}

// A copy waiting for the other side's history is looked at again (refreshed, then merged).
void CardRegister::ScheduleWaitingCopy()
{
    const qint64 wait = m_file->NextWaitingCopy();
    if (wait >= 0)
        m_waitingCopy.start(int(std::min<qint64>(wait + 100, 24 * 3600 * 1000)));
}

// A read under way works on copies of its own: waited for, its result dropped with the watcher.
CardRegister::~CardRegister()
{
    m_refresh->watcher.disconnect(this);
    if (m_refresh->busy) // a taken result leaves no future to wait for
        m_refresh->watcher.waitForFinished();
    // A locked register's cards do not stay in freed memory.
    if (IsLockedFileName(m_fileName)) {
        WipeLinesHeldOnlyBy({&m_store.Lines(), &m_file->Base()});
    }
}

void CardRegister::SetHistoryWait(std::chrono::milliseconds wait)
{
    m_file->SetHistoryWait(wait);
}

void CardRegister::Delete(int position)
{
    m_file->Deleted(m_store.Get(position));
    RemoveAt(position);
}

void CardRegister::RemoveAt(int position)
{
    emit aboutToRemove(position);
    m_store.Delete(position);
    ++m_version;
    emit removed();
}

void CardRegister::InsertAt(int position, const RecordLine &line)
{
    emit aboutToInsert(position);
    m_store.Add(line);
    ++m_version;
    emit inserted();
}

void CardRegister::ReplaceAll(const QList<RecordLine> &sortedLines)
{
    emit aboutToReset();
    m_store.Replace(sortedLines);
    ++m_version;
    emit reset();
}

// As ApplySavedTo, for a list to follow: a merged register at once, a planned change by positions.
void CardRegister::Follow(const SavedRegister &saved)
{
    if (const auto *merged = std::get_if<MergedRegister>(&saved))
        return ReplaceAll(merged->lines);
    const CardChangePlan &plan = std::get<CardChangePlan>(saved);
    if (plan.removed)
        RemoveAt(*plan.removed);
    if (plan.insertedAt)
        InsertAt(plan.InsertedAfterRemoval(), plan.line);
}

SavedCard CardRegister::SaveCard(const RecordLine &line, int replaced)
{
    if (m_loadFailed)
        throw UnreadDataFileError(m_fileName);
    const bool editing = replaced >= 0;
    if (!editing) {
        const int stored = m_store.IndexOf(line);
        if (stored >= 0)
            return {SavedCard::AlreadyStored, stored};
    }

    // The store changes once the file holds the card.
    const QStringList plain = PlainCopiesBeside(m_fileName);
    m_file->Save(m_store, m_fileName, CardChange{line, replaced},
                 [this](const SavedRegister &saved) { Follow(saved); });
    TellOfPlainVersionsMerged(plain);
    ScheduleWaitingCopy();
    TellOfHistoryProblem();
    return {SavedCard::Saved, m_store.IndexOf(line)};
}

// The plain versions beside a locked register that a save merged are gone.
void CardRegister::TellOfPlainVersionsMerged(const QStringList &before)
{
    QStringList merged;
    for (const QString &path : before) {
        if (!IdentityOf(path).exists)
            merged.append(ShownFileName(path));
    }
    if (!merged.isEmpty())
        QMetaObject::invokeMethod(
            this, [this, merged] { emit plainVersionsMerged(merged); }, Qt::QueuedConnection);
}

const FileIdentity &CardRegister::FileRead() const
{
    return m_file->Identity();
}

// Told after the save that met it, not in the middle of it.
void CardRegister::TellOfHistoryProblem()
{
    if (QStringList locked = m_file->TakeCopiesLockedElsewhere(); !locked.isEmpty()) {
        for (QString &path : locked)
            path = ShownFileName(path);
        QMetaObject::invokeMethod(
            this, [this, locked] { emit copiesLockedElsewhere(locked); }, Qt::QueuedConnection);
    }
    if (const std::optional<QString> why = m_file->TakeHistoryProblem())
        QMetaObject::invokeMethod(
            this, [this, why = *why] { emit historyNotKept(why); }, Qt::QueuedConnection);
}

void CardRegister::Refresh()
{
    if (m_loadFailed)
        return;
    if (m_held || m_refresh->busy) {
        m_refresh->pending = true;
        return;
    }
    StartRefresh();
}

void CardRegister::StartRefresh()
{
    const FileIdentity current = IdentityOf(m_fileName);
    if (!current.exists || current.error != 0 || current == m_file->Identity())
        return MergeCopiesThenTellRefreshed();
    m_refresh->busy = true;
    m_refresh->version = m_version;
    const std::shared_ptr<const RecordCollation> collation = m_store.Collation().Clone();
    m_refresh->watcher.setFuture(QtConcurrent::run(ReadAndMerge, m_fileName, collation,
                                                   m_file->Base(), m_file->BaseStampIfKnown(),
                                                   m_file->BaseBytes(), m_store.Lines()));
}

void CardRegister::FinishRefresh()
{
    RefreshState &refresh = *m_refresh;
    if (m_held || !refresh.busy || !refresh.watcher.isFinished())
        return; // applied on release, or already
    // Taken, not copied: the watcher keeps no second register alive.
    const RefreshedFile result = refresh.watcher.future().takeResult();
    refresh.busy = false;
    const bool current = refresh.version == m_version;
    if (result.read && current) {
        const ReadRegister &file = result.file;
        m_file->NoteCardsPutBack(m_fileName, file.lines, file.stamp, m_store.Collation());
        m_file->Adopt(file.lines, file.identity, file.stamp, m_store.Collation(), file.bytes);
        ReplaceAll(result.merged);
    }
    if (std::exchange(refresh.pending, false) || !current)
        return Refresh(); // the file or the store changed meanwhile
    if (result.otherPassphrase) {
        // Nothing can be merged into a file these keys do not open. Told
        // once this step is over: a receiver may close the register.
        QMetaObject::invokeMethod(
            this, [this] { emit lockedWithAnotherPassphrase(); }, Qt::QueuedConnection);
        return emit refreshed();
    }
    MergeCopiesThenTellRefreshed();
}

// Merges copies that appeared beside the file; no window asked for it, so errors go to failed().
void CardRegister::MergeCopiesThenTellRefreshed()
{
    try {
        MergeConflictCopies();
    } catch (...) {
        emit failed(std::current_exception());
    }
    emit refreshed();
}

void CardRegister::Hold(bool held)
{
    m_held = held;
    if (held)
        return;
    if (m_refresh->busy)
        FinishRefresh();
    else if (std::exchange(m_refresh->pending, false))
        Refresh();
}
