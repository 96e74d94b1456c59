#include "record/cardregister.h"

#include "record/recorderrors.h"
#include "record/sortedlines.h"

CardRegister::CardRegister(const QLocale &collation, QObject *parent)
    : QObject(parent), m_store(collation)
{
    m_waitingCopy.setSingleShot(true);
    connect(&m_waitingCopy, &QTimer::timeout, this, [this] { Refresh(m_fileName); });
}

void CardRegister::Open(const QString &fileName)
{
    RecordStore loaded(m_store); // the same collation
    loaded.Replace({});
    m_loadFailed = true;
    m_fileName = fileName;
    m_file.Open(loaded, fileName); // leaves `loaded` empty when it throws
    m_loadFailed = false;
    ReplaceAll(loaded.Lines());
    MergeConflictCopies(fileName);
}

bool CardRegister::MergeConflictCopies(const QString &fileName)
{
    if (m_loadFailed)
        return false;
    const bool merged =
        m_file.SaveConflictCopies(m_store, fileName, [this](const QList<RecordLine> *lines) {
            ReplaceAll(lines ? *lines : m_store.Lines());
        });
    ScheduleWaitingCopy();
    return merged;
}

// A conflict copy that waits for the other side's history is looked at
// again once its wait is over (a refresh, which is followed by merging).
void CardRegister::ScheduleWaitingCopy()
{
    const qint64 wait = m_file.NextWaitingCopy();
    if (wait >= 0)
        m_waitingCopy.start(int(std::min<qint64>(wait + 100, 24 * 3600 * 1000)));
}

CardRegister::~CardRegister()
{
    if (m_refresh && m_refresh->worker)
        m_refresh->worker->wait();
}

void CardRegister::Delete(int position)
{
    m_file.Deleted(m_store.Get(position));
    RemoveAt(position);
}

void CardRegister::RemoveAt(int position)
{
    emit aboutToRemove(position);
    m_store.Delete(position);
    ++m_version;
    emit removed();
}

void CardRegister::Insert(const RecordLine &line)
{
    bool found;
    const int position = m_store.Find(line, &found);
    if (found)
        return;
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

SavedCard CardRegister::SaveCard(const QString &fileName, const RecordLine &line, int replaced)
{
    if (m_loadFailed)
        throw UnreadDataFileError(fileName);
    const bool editing = replaced >= 0;
    if (!editing) {
        const int stored = m_store.IndexOf(line);
        if (stored >= 0)
            return {SavedCard::AlreadyStored, stored, false};
    }

    // The store changes once the file holds the card, in place when nothing
    // was merged: the list follows position by position.
    bool merged = false;
    m_file.Save(m_store, fileName, {line, replaced}, [&](const QList<RecordLine> *mergedLines) {
        if (mergedLines) {
            merged = true;
            ReplaceAll(*mergedLines);
            return;
        }
        if (editing)
            RemoveAt(replaced);
        Insert(line);
    });
    ScheduleWaitingCopy();
    return {SavedCard::Saved, m_store.IndexOf(line), merged};
}

void CardRegister::Refresh(const QString &fileName)
{
    if (m_loadFailed)
        return;
    if (m_refresh) {
        m_refresh->again = true;
        return;
    }
    m_refresh.emplace();
    m_refresh->fileName = fileName;
    StartRefresh();
}

void CardRegister::StartRefresh()
{
    const QString fileName = m_refresh->fileName;
    const FileIdentity current = IdentityOf(fileName);
    if (!current.exists || current.error != 0 || current == m_file.Identity()) {
        m_refresh.reset();
        emit refreshed();
        return;
    }
    // The worker gets copies: lists are shared until changed, and the
    // collation is not shared between threads.
    m_refresh->version = m_version;
    std::shared_ptr<RecordCollation> collation = m_store.Collation().Clone();
    const QList<RecordLine> base = m_file.Base();
    const QList<RecordLine> ours = m_store.Lines();
    m_refresh->worker = QThread::create([this, fileName, collation, base, ours] {
        RefreshedFile result;
        try {
            const QByteArray bytes = ReadFinalDataFile(fileName, &result.identity);
            result.fileLines = SortedUniqueLines(bytes, *collation);
            result.merged = MergeLines(base, ours, result.fileLines, *collation);
            result.read = true;
        } catch (const RecordFileError &) {
            // Unreadable: the store stays as it is.
        }
        QMetaObject::invokeMethod(this, [this, result] {
            m_refresh->worker->wait();
            delete m_refresh->worker;
            m_refresh->worker = nullptr;
            m_refresh->result = result;
            FinishRefresh();
        });
    });
    m_refresh->worker->start();
}

void CardRegister::FinishRefresh()
{
    if (m_held)
        return; // applied on release
    const RefreshedFile result = *m_refresh->result;
    const bool again = m_refresh->again || m_refresh->version != m_version;
    const QString fileName = m_refresh->fileName;
    if (result.read && m_refresh->version == m_version) {
        m_file.Adopt(result.fileLines, result.identity);
        ReplaceAll(result.merged);
    }
    m_refresh.reset();
    if (again) {
        Refresh(fileName);
        return;
    }
    emit refreshed();
}

void CardRegister::Hold(bool held)
{
    m_held = held;
    if (!held && m_refresh && m_refresh->result)
        FinishRefresh();
}
