#pragma once

#include "record/cardregister.h"

#include <QAbstractListModel>

// The list window's entries: entry i shows field 1 (the phone number) of
// store line i, read when it is drawn, so list and store always match
// position for position. Follows every change the register announces, so
// the view hears of it at the right position.
class RecordListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    // The register shown (none for nullptr).
    void SetRegister(CardRegister *cards);

    // The start of entry `row`'s text, from at most `maxBytes` bytes of its
    // phone number (cut at a character boundary): what a narrow view can
    // show of a huge value, without converting all of it.
    QString EntryTextStart(int row, qsizetype maxBytes) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    CardRegister *m_register = nullptr;
};
