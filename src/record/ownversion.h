#pragma once

#include "record/cardhistory.h"
#include "record/datafile.h"
#include "record/recordcollation.h"
#include "record/recordline.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The last version of the register this machine wrote, kept outside the
// synced folder (see localstate.h), owner-only, for SiblingGuard to judge
// the version that replaced it by. It holds what the register holds, a
// locked one sealed.
//
// The files: "own-….txt", a header line with the version's RegisterStamp
// key and the register's path, then the register's bytes as written; and
// "own-….history", the same header, then the cards' history as it was then
// (the events up to that version), so that a restart after the sync tool
// dropped the history's copy still knows them. Both are written as every
// whole file is (see datasavefile.h); a register kept torn all the same
// fails its stamp and is not used, and the next save writes both anew.

// Opens the register, as written (`written`), and returns what copies it
// into the state, from the file itself in parts, on any thread. Returns
// nothing, or the call returns false, said on standard error, when that
// cannot be done: nothing is kept then.
std::function<bool()> PrepareOwnVersion(const QString &registerFileName,
                                        const FileIdentity &written, const RegisterStamp &stamp);

// Keeps `lines` as the version `stamp` at once, with the history as it is
// now: a version guarded without having been written whole (see
// SiblingGuard::WrittenMeanwhile); `written` is the register as written
// then. Call with the register's directory locked. Returns false, said on
// standard error, when it cannot be kept: nothing is kept then.
bool KeepOwnVersionLines(const QString &registerFileName, const QList<RecordLine> &lines,
                         const RegisterStamp &stamp, const FileIdentity &written);

// Empty when none is kept.
QByteArray OwnVersionKey(const QString &registerFileName);

// The kept version's lines, sorted and without duplicates, when it is the
// version `key`, whole, and this register's. Another running copy on this
// machine may have kept a later one since: that one is not read.
std::optional<QList<RecordLine>> ReadOwnVersion(const QString &registerFileName,
                                                const QByteArray &key,
                                                const RecordCollation &collation);

// The history as it was when the version `key` was kept (the events up to
// it), when it is that version's and this register's.
std::optional<CardHistory> ReadOwnVersionHistory(const QString &registerFileName,
                                                 const QByteArray &key);

// Removes the version kept, when it is still the version `key`.
void ForgetOwnVersion(const QString &registerFileName, const QByteArray &key);
