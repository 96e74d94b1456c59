#pragma once

#include <QString>

// What this machine keeps about a register outside the register's folder,
// never synced: files in $XDG_STATE_HOME/chipnote (~/.local/state/chipnote),
// an owner-only (0700) folder, one file per register folder and kind, named
// by the folder's device and inode, so a moved folder keeps them.

// The state file of the kind ("waiting", "own") for the register's folder,
// "<kind>-<device>-<inode><suffix>"; empty when the folder cannot be looked
// at. Without a register, the one file of the kind: "<kind><suffix>".
QString LocalStatePath(const QString &registerFileName, const QString &kind, const QString &suffix);

// Makes the state folder, owner-only; false when it cannot be made.
bool MakeLocalStateDirectory();

// The state file's bytes, at most `readSize` from its start (all unless
// given), when it is a regular file of this user of at most `maximumSize`
// bytes: the only state files read. Empty otherwise.
QByteArray ReadOwnStateFile(const QString &path, qint64 maximumSize, qint64 readSize = -1);
