#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The names of the files beside the register that are versions of it: the
// conflict copies folder-syncing tools leave, and the one this program
// gives a version it puts beside it. Names alone; what is read from such a
// file is ConflictCopies' (conflictcopies.h).
//
// Folder-syncing tools keep one version of a file that changed on two
// machines at once and put the other beside it under a conflict name:
//   Syncthing          chipnote.sync-conflict-20261215-101500-ABCDEF7.txt
//   Nextcloud, Dropbox chipnote (conflicted copy 2026-12-15 101500).txt,
//                      chipnote (Anna's conflicted copy 2026-12-15).txt
//   ownCloud           chipnote_conflict-20261215-101500.txt
//   Seafile            chipnote (SFConflict anna@example.com 2026-12-15-10-15-00).txt
bool IsConflictCopyName(const QString &name, const QString &targetName);

// By name alone, links resolved. Beside a locked register ("chipnote.locked"),
// also the plain register ("chipnote.txt") and its conflict copies.
QStringList ConflictCopyPaths(const QString &fileName);

// The suffixes of the plain and the locked register's names.
inline constexpr char PlainSuffix[] = ".txt";
inline constexpr char LockedSuffix[] = ".locked";
// "chipnote.txt" for "chipnote.locked"; empty for a name not locked.
QString PlainNameOfLocked(const QString &lockedName);
// The plain versions among the conflict copies beside a locked register;
// none beside a plain one.
QStringList PlainCopiesBeside(const QString &fileName);

// A new name beside the data file's final target, one that the sync tools'
// conflict copies have: "chipnote (conflicted copy 2026-12-16 101500
// a8Xk2p).txt". The register merges a file of that name, also in a later
// run should this one end before it does.
QString ConflictCopyNameBeside(const QString &fileName);
// The same beside a target given by its native path, as a native path.
QByteArray ConflictCopyPathFor(const QByteArray &target);

// `length` random letters or digits that tell a name from others like it.
QByteArray RandomNameMark(int length);
