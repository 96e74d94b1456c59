#include "windows/recordlistmodel.h"

#include "record/recordline.h"

void RecordListModel::SetStore(RecordStore *store)
{
    beginResetModel();
    m_store = store;
    endResetModel();
}

void RecordListModel::StoreReloaded()
{
    beginResetModel();
    endResetModel();
}

void RecordListModel::ReplaceLines(const QList<RecordLine> &sortedLines)
{
    beginResetModel();
    m_store->Replace(sortedLines);
    endResetModel();
}

void RecordListModel::DeleteLine(int position)
{
    beginRemoveRows({}, position, position);
    m_store->Delete(position);
    endRemoveRows();
}

int RecordListModel::AddLine(const RecordLine &line)
{
    bool found;
    const int position = m_store->Find(line, &found);
    if (found)
        return -1;
    beginInsertRows({}, position, position);
    m_store->Add(line);
    endInsertRows();
    return position;
}

int RecordListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() || !m_store ? 0 : m_store->Count();
}

QVariant RecordListModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !m_store || index.row() < 0 || index.row() >= m_store->Count())
        return {};
    return DisplayText(CardField(m_store->Get(index.row()), 1));
}

QString RecordListModel::EntryTextStart(int row, qsizetype maxBytes) const
{
    QByteArrayView phoneNumber = CardField(m_store->Get(row), 1);
    if (phoneNumber.size() > maxBytes) {
        qsizetype end = maxBytes;
        // Back off UTF-8 continuation bytes, so a character is not cut.
        for (int i = 0; i < 3 && end > 0 && (uchar(phoneNumber[end]) & 0xc0) == 0x80; ++i)
            --end;
        phoneNumber = phoneNumber.first(end);
    }
    return DisplayText(phoneNumber);
}
