/*
 * Presents a CardRegister to Qt views as a flat list without keeping a copy of its cards. The
 * register's signals come in pairs around each change, and the model passes them on as the
 * matching begin and end calls.
 */
#include "windows/recordlistmodel.h"

#include "record/recordline.h"

void RecordListModel::SetRegister(CardRegister *cards)
{
    // Otherwise the old register would go on moving rows here, and setting the same one twice
    // would announce each change twice.
    if (m_register)
        disconnect(m_register, nullptr, this, nullptr);
    beginResetModel();
    m_register = cards;
    endResetModel();
    if (!cards)
        return;
    // Qt needs the begin call while the row still exists and the end call once it is gone.
    connect(cards, &CardRegister::aboutToRemove, this,
            [this](int position) { beginRemoveRows({}, position, position); });
    connect(cards, &CardRegister::removed, this, &RecordListModel::endRemoveRows);
    connect(cards, &CardRegister::aboutToInsert, this,
            [this](int position) { beginInsertRows({}, position, position); });
    connect(cards, &CardRegister::inserted, this, &RecordListModel::endInsertRows);
    connect(cards, &CardRegister::aboutToReset, this, &RecordListModel::beginResetModel);
    connect(cards, &CardRegister::reset, this, &RecordListModel::endResetModel);
}

int RecordListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() || !m_register ? 0 : m_register->Count();
}

QVariant RecordListModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !m_register || index.row() < 0 ||
        index.row() >= m_register->Count())
        return {};
    return DisplayText(CardField(m_register->Get(index.row()), 1));
}

// Unlike data(), this checks neither the register nor the row: both must be valid.
QString RecordListModel::EntryTextStart(int row, qsizetype maxBytes) const
{
    // A character cut in two would show the whole start as 8-bit text.
    return DisplayText(Utf8Start(CardField(m_register->Get(row), 1), maxBytes));
}
