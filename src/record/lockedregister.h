#pragma once

// The locked register: the register sealed with a passphrase (sealing.h),
// kept as "chipnote.locked" where "chipnote.txt" would be, a name that
// versions of this program without it never read or write. While it is in
// use its keys are set (registerseal.h): its saves, conflict copies and
// own version are sealed, and the cards' hashes beside it (history,
// stamps, the state kept for merging) are keyed.
//
// A plain register or a plain conflict copy of it beside a locked one (an
// older version saved one on another machine) counts as a conflict copy of
// the locked register: merged in, then removed (see copynames.h).
//
// Every step below leaves a whole register on disk when it fails or is
// killed half-way: the new file is written and synced before the old one
// and what is kept for it are removed.

#include "record/datafile.h"
#include "record/recordline.h"
#include "record/sealing.h"

#include <QList>
#include <QString>

#include <memory>

// "chipnote.locked" in the plain register's folder, and back.
QString LockedFileNameFor(const QString &plainFileName);
QString PlainFileNameFor(const QString &lockedFileName);
bool IsLockedFileName(const QString &fileName);

// The register to open at start: the locked one when its file is there
// (a plain one beside it is merged into it), else the plain one.
QString RegisterFileToOpen(const QString &plainFileName);

// Reads the header of a locked register's file, before a passphrase is
// asked for it. Throws EFOpenError when the file cannot be read,
// SealError: NotSealed or Damaged.
SealHeader CheckLockedHeader(const QString &lockedFileName);

// The keys for a locked register's file and passphrase, derived once (the
// slow step, about half a second). Throws EFOpenError when the file
// cannot be read, SealError: NotSealed or Damaged for its header,
// WrongPassphrase, EmptyPassphrase.
std::shared_ptr<const SealKeys> UnlockKeys(const QString &lockedFileName,
                                           const SecretBytes &passphrase);
// Keys for a new passphrase (a new salt). Throws SealError (EmptyPassphrase).
std::shared_ptr<const SealKeys> NewLockKeys(const SecretBytes &passphrase);

// The register's cards as they stand (`lines`, from a register closed for
// this, whose file was `read`), written whole under another name or
// passphrase. Each returns false, having changed nothing, when the file
// changed on disk since `read` (open the register again, so that the change
// is merged, and try again). Throws as WriteDataFile; the old file and
// what is kept for it stay then.
//
// Locks a plain register: writes `lockedFileName` sealed with `keys` (set
// for it on return), then removes the plain file, its history and what is
// kept for it on this machine.
bool LockRegister(const QString &plainFileName, const QList<RecordLine> &lines,
                  const FileIdentity &read, std::shared_ptr<const SealKeys> keys);
// Unlocks for good: writes the plain register (a plain file that appeared
// there meanwhile makes it false), then removes the locked file, its
// history and what is kept for it; its keys are forgotten.
bool UnlockRegisterForGood(const QString &lockedFileName, const QList<RecordLine> &lines,
                           const FileIdentity &read);
// Seals the locked register with `keys` instead (set for it on return).
// The history's card hashes were keyed with the old passphrase: it starts
// anew, and so does what is kept for merging on this machine.
bool ChangePassphrase(const QString &lockedFileName, const QList<RecordLine> &lines,
                      const FileIdentity &read, std::shared_ptr<const SealKeys> keys);
