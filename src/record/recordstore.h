#pragma once

#include "record/recordcollation.h"
#include "record/recordline.h"

#include <QList>
#include <QLocale>
#include <QString>

#include <memory>
#include <utility>

struct FileIdentity; // see datafile.h
class RegisterStamp; // see cardhistory.h

// All cards of the register: sorted card lines without duplicates, case ignored
// (see RecordCollation), at 0-based positions matching the list window's entries.
class RecordStore
{
public:
    explicit RecordStore(const QLocale &collation = UserCollationLocale());
    // A copy with its own collation; the lines are shared until changed.
    RecordStore(const RecordStore &other);
    RecordStore &operator=(const RecordStore &) = delete;
    ~RecordStore();

    // Empties the store and adds the file's lines, equal ones collapsing into the first read.
    // Throws EFOpenError, leaving it empty. *identity: the file as read; *stamp: its RegisterStamp.
    void Load(const QString &fileName, FileIdentity *identity = nullptr,
              RegisterStamp *stamp = nullptr);
    // Lines already sorted and free of duplicates by this store's collation.
    void Replace(const QList<RecordLine> &sortedLines) { m_lines = sortedLines; }

    int Count() const { return int(m_lines.size()); }
    const RecordLine &Get(int position) const { return m_lines.at(position); }
    const QList<RecordLine> &Lines() const { return m_lines; }

    // Inserts at the sorted position, unless an equal line is stored already.
    void Add(const RecordLine &line);
    void Delete(int position);
    // -1 when none is equal.
    int IndexOf(const RecordLine &line) const;
    // Position of the equal line when *found, else where Add would put it.
    int Find(const RecordLine &line, bool *found) const;
    // [first, last) of the lines starting with `prefix`, case and accents ignored; {0, 0} if none.
    std::pair<int, int> PrefixRange(QByteArrayView prefix) const;
    // Whether lines starting with the prefix's characters may lie outside its range (MayJoinNext).
    bool PrefixMaySplit(QByteArrayView prefix) const { return m_collation->MayJoinNext(prefix); }

    const RecordCollation &Collation() const { return *m_collation; }

private:
    std::unique_ptr<RecordCollation> m_collation;
    QList<RecordLine> m_lines;
};
