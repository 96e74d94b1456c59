#include "record/cardregister.h"

#include "record/recorderrors.h"

CardRegister::CardRegister(const QLocale &collation, QObject *parent)
    : QObject(parent), m_store(collation)
{
}

void CardRegister::Open(const QString &fileName)
{
    RecordStore loaded(m_store); // the same collation
    loaded.Replace({});
    m_loadFailed = true;
    m_file.Open(loaded, fileName); // leaves `loaded` empty when it throws
    m_loadFailed = false;
    ReplaceAll(loaded.Lines());
}

void CardRegister::Delete(int position)
{
    emit aboutToRemove(position);
    m_store.Delete(position);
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
    emit inserted();
}

void CardRegister::ReplaceAll(const QList<RecordLine> &sortedLines)
{
    emit aboutToReset();
    m_store.Replace(sortedLines);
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

    RecordStore staged(m_store);
    if (editing)
        staged.Delete(replaced);
    staged.Add(line);
    bool merged = false;
    try {
        merged = m_file.Save(staged, fileName, line);
    } catch (const EDirectorySyncError &) {
        ReplaceAll(staged.Lines()); // the file holds the new register
        throw;
    }
    if (merged) {
        ReplaceAll(staged.Lines());
    } else {
        if (editing)
            Delete(replaced);
        Insert(line);
    }
    return {SavedCard::Saved, m_store.IndexOf(line), merged};
}
