#pragma once

#include <QString>

// What this machine keeps of a register, never synced: in the owner-only (0700)
// folder $XDG_STATE_HOME/chipnote (~/.local/state/chipnote), one file per register
// folder and kind, named by the folder's device and inode so a moved folder keeps them.

// The state file "<kind>-<device>-<inode><suffix>" of a kind ("waiting", "own") for the register's
// folder; empty when the folder cannot be looked at. Without a register: "<kind><suffix>".
QString LocalStatePath(const QString &registerFileName, const QString &kind, const QString &suffix);

// Makes the state folder, owner-only; false when it cannot be made.
bool MakeLocalStateDirectory();

// The state file's first `readSize` bytes (all unless given) when it is this user's
// regular file of at most `maximumSize` bytes, else empty: the only way state is read.
QByteArray ReadOwnStateFile(const QString &path, qint64 maximumSize, qint64 readSize = -1);

// Removes every state file kept for the register's folder (its own version, what waits
// to be judged): when the register there is locked, unlocked or sealed anew.
void RemoveLocalState(const QString &registerFileName);
