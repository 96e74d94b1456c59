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
    static const QByteArray separator(1, RecordSeparator);
    return DisplayText(GetField(separator, m_store->Get(index.row()), 1));
}
