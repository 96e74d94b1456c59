#pragma once

#include "record/datafile.h"
#include "record/recordstore.h"

#include <QList>
#include <QString>

// Keeps a store and its data file in step when other writers (a second
// running copy, a text editor, a sync tool) change the file meanwhile. It
// remembers the base: the lines the file held when this run last read or
// wrote it, and the file's identity at that moment.
class RecordFileSync
{
public:
    // Removes copies left by earlier saves that were killed part-way, then
    // loads the store from the file when it exists (see DataFileExists) and
    // makes that the base; a missing file is an empty base. Throws
    // EFOpenError, leaving the store empty.
    void Open(RecordStore &store, const QString &fileName);

    // Writes the store to the file. When the file is no longer the base, it
    // is read again first and the store becomes the three-way merge: the
    // file's lines, minus the lines deleted from the store since the base,
    // plus the lines added to it since. Returns true when the store was
    // merged. Throws EFOpenError when the changed file cannot be read (store
    // and file untouched), EFCreateError or EWriteError when it cannot be
    // written (the store may already hold the merge). `saved`, a line of
    // the store the user has just saved, counts as added even when the base
    // held it, so the merge keeps it.
    bool Save(RecordStore &store, const QString &fileName, const RecordLine &saved);

    const QList<RecordLine> &Base() const { return m_base; }

private:
    QList<RecordLine> m_base;
    FileIdentity m_identity; // a file that does not exist yet, until loaded
};

// The three-way merge of sorted, duplicate-free line lists: `file` minus
// the lines of `base` that `ours` no longer holds, plus the lines of `ours`
// that `base` does not hold, in the collation's order. Where the file and
// ours hold equal lines, ours is kept.
QList<RecordLine> MergeLines(const QList<RecordLine> &base, const QList<RecordLine> &ours,
                             const QList<RecordLine> &file, const RecordCollation &collation);
