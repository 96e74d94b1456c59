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

// Whether the path is a regular file of this user, at most `maximumSize`
// bytes: the only state files read.
bool IsOwnStateFile(const QString &path, qint64 maximumSize);
