#pragma once

#include "record/copynames.h"
#include "record/datafile.h"
#include "record/recordcollation.h"
#include "record/recordline.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The cards of the conflict copies beside the register (see copynames.h)
// belong to it: they are merged into it as additions, and a copy is
// removed once the merged register is on disk. Only what is plainly a
// version of this register is merged: a regular file (not a link) of the
// register's owner, text without control bytes, with at least one card of
// six values.

// The conflict copies beside the data file (links resolved) and their
// lines, but for the versions in `handled` (merged or passed over in this
// run). A copy not plainly a register, or unreadable, stays where it is, is
// named on standard error and is passed over.
struct ConflictCopies
{
    QStringList paths;
    QList<FileIdentity> identities;   // as read, one per path
    QList<QList<RecordLine>> linesOf; // each one's lines, sorted, without duplicates
    QList<FileIdentity> passedOver;   // copies left alone
    QStringList lockedElsewhere;      // of those, the ones sealed with another passphrase

    bool IsEmpty() const { return paths.isEmpty(); }
    ConflictCopies Only(const QList<qsizetype> &indexes) const;
};
ConflictCopies ReadConflictCopies(const QString &fileName, const RecordCollation &collation,
                                  const QList<FileIdentity> &handled = {});
// Whether a copy not in `handled` lies beside the data file; by name and
// identity, without reading it.
bool HasNewConflictCopies(const QString &fileName, const QList<FileIdentity> &handled);

// No control bytes but line ends and tabs, and one line of six values at
// least (or no bytes at all).
bool LooksLikeRegister(QByteArrayView bytes);

// Removes the copies, each only when it is still the file that was read.
// Returns the identities of those that stay unchanged.
QList<FileIdentity> RemoveConflictCopies(const ConflictCopies &copies);

// The version another program put in the data file's place during a save
// (see SaveGuard), once final; nothing unless it is plainly a version of
// the register (see above). Throws EFOpenError.
std::optional<QByteArray> ReadDisplacedVersion(const QString &fileName, const QString &displaced,
                                               FileIdentity *identity);
