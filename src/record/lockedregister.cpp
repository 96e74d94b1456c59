/*
 * Turns a plain register into a locked one and back, and reseals a locked one under new keys. Each
 * of the three changes takes the directory lock, makes sure that the file is still the one the
 * lines were read from, writes the new file whole, and only then removes what belonged to the old
 * one. Keys are set for the locked name before the write that needs them, and put back when that
 * write fails.
 */
#include "record/lockedregister.h"

#include "record/cardhistory.h"
#include "record/copynames.h"
#include "record/localstate.h"
#include "record/posixfile.h"
#include "record/recorderrors.h"
#include "record/registerseal.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name without the ending `from` loses nothing and still gets `to` appended.
QString Renamed(const QString &fileName, const char *from, const char *to)
{
    const QFileInfo file(fileName);
    QString name = file.fileName();
    if (name.endsWith(QLatin1String(from)))
        name.chop(qsizetype(qstrlen(from)));
    return file.dir().filePath(name + QLatin1String(to));
}

// The register's history and what this machine keeps for it go with it.
void RemoveKeptBeside(const QString &fileName)
{
    ::unlink(Native(CardHistoryFileName(fileName)).constData());
    RemoveLocalState(fileName);
}

// Removes the file when it is still the version read.
void RemoveIfStill(const QString &fileName, const FileIdentity &read)
{
    // The change time is left out of the comparison, so a mere rename or change of mode does not
    // keep the file. One that cannot be examined equals nothing and stays.
    if (IdentityOf(fileName).SameContentAs(read))
        ::unlink(Native(fileName).constData());
}

// Writes the lines as a new version of `fileName`, or as a new file when
// `read` is none; false when the file is not that version.
bool WriteWhole(const QString &fileName, const QList<RecordLine> &lines, const FileIdentity &read)
{
    // A default FileIdentity says that no file exists: the write then fails when one has appeared
    // under that name.
    SaveGuard guard;
    guard.merged = read;
    return WriteDataFile(fileName, lines, nullptr, &guard);
}

} // namespace

QString LockedFileNameFor(const QString &plainFileName)
{
    return Renamed(plainFileName, PlainSuffix, LockedSuffix);
}

QString PlainFileNameFor(const QString &lockedFileName)
{
    return Renamed(lockedFileName, LockedSuffix, PlainSuffix);
}

bool IsLockedFileName(const QString &fileName)
{
    return fileName.endsWith(QLatin1String(LockedSuffix));
}

QString RegisterFileToOpen(const QString &plainFileName)
{
    const QString locked = LockedFileNameFor(plainFileName);
    struct stat info;
    // lstat counts a symbolic link as there even when its target is missing, so the plain register
    // is not opened in its stead.
    return ::lstat(Native(locked).constData(), &info) == 0 ? locked : plainFileName;
}

SealHeader CheckLockedHeader(const QString &lockedFileName)
{
    return SealHeader::Read(ReadDataFileStart(lockedFileName, SealHeader::Size));
}

std::shared_ptr<const SealKeys> UnlockKeys(const QString &lockedFileName,
                                           const SecretBytes &passphrase)
{
    // The header is checked first, so a file that is not sealed fails before the slow derivation.
    const SealHeader header = CheckLockedHeader(lockedFileName);
    return std::make_shared<const SealKeys>(SealKeys::ForHeader(header, passphrase));
}

std::shared_ptr<const SealKeys> NewLockKeys(const SecretBytes &passphrase)
{
    return std::make_shared<const SealKeys>(SealKeys::ForNewPassphrase(passphrase));
}

bool LockRegister(const QString &plainFileName, const QList<RecordLine> &lines,
                  const FileIdentity &read, std::shared_ptr<const SealKeys> keys)
{
    const QString locked = LockedFileNameFor(plainFileName);
    const DataDirectoryLock lock(plainFileName);
    if (!IdentityOf(plainFileName).SameContentAs(read))
        return false;
    // Remembered so that a write refused or failed leaves the keys as they were before the call.
    const std::shared_ptr<const SealKeys> before = LockedRegisterKeys();
    SetRegisterKeys(locked, std::move(keys));
    try {
        if (!WriteWhole(locked, lines, FileIdentity())) {
            SetRegisterKeys(locked, before);
            return false;
        }
    } catch (...) {
        SetRegisterKeys(locked, before);
        throw;
    }
    // Changed meanwhile, it stays beside the locked one and is merged into it.
    RemoveIfStill(plainFileName, read);
    // What was kept for the plain register is unsealed, so it must not outlive the locking.
    RemoveKeptBeside(plainFileName);
    return true;
}

bool UnlockRegisterForGood(const QString &lockedFileName, const QList<RecordLine> &lines,
                           const FileIdentity &read)
{
    const QString plain = PlainFileNameFor(lockedFileName);
    const DataDirectoryLock lock(lockedFileName);
    // The first check keeps stale lines from being written; the one after the write catches a
    // change made while it ran, before the locked file is removed.
    if (!IdentityOf(lockedFileName).SameContentAs(read) ||
        !WriteWhole(plain, lines, FileIdentity()))
        return false;
    if (!IdentityOf(lockedFileName).SameContentAs(read))
        return false; // changed meanwhile: still the register, the plain one merged into it
    ::unlink(Native(lockedFileName).constData());
    RemoveKeptBeside(lockedFileName);
    // Last, so that each earlier return leaves the locked register with the keys it needs.
    ForgetRegisterKeys(lockedFileName);
    return true;
}

bool ChangePassphrase(const QString &lockedFileName, const QList<RecordLine> &lines,
                      const FileIdentity &read, std::shared_ptr<const SealKeys> keys)
{
    const DataDirectoryLock lock(lockedFileName);
    const std::shared_ptr<const SealKeys> before = LockedRegisterKeys();
    SetRegisterKeys(lockedFileName, std::move(keys));
    try {
        // No separate check of the identity is needed here: the file replaced is the one read, so
        // the guard in WriteWhole compares it.
        if (!WriteWhole(lockedFileName, lines, read)) {
            SetRegisterKeys(lockedFileName, before);
            return false;
        }
    } catch (...) {
        // The file in place is still sealed with the old keys, and later saves must go on using
        // them.
        SetRegisterKeys(lockedFileName, before);
        throw;
    }
    RemoveKeptBeside(lockedFileName);
    return true;
}
