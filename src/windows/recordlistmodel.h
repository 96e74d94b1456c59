#pragma once

#include "record/recordstore.h"

#include <QAbstractListModel>

// The list window's entries: entry i shows field 1 (the phone number) of
// store line i, read when it is drawn, so list and store always match
// position for position. Every change of the store goes through here, so the
// view hears of it at the right position.
class RecordListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void SetStore(RecordStore *store);
    // The store's content was replaced (loaded).
    void StoreReloaded();
    // Replaces the store's content with lines sorted by its collation.
    void ReplaceLines(const QList<RecordLine> &sortedLines);

    void DeleteLine(int position);
    // Adds the line; returns its position, or -1 when an equal line is
    // stored already and nothing changed.
    int AddLine(const RecordLine &line);

    // The start of entry `row`'s text, from at most `maxBytes` bytes of its
    // phone number (cut at a character boundary): what a narrow view can
    // show of a huge value, without converting all of it.
    QString EntryTextStart(int row, qsizetype maxBytes) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    RecordStore *m_store = nullptr;
};
