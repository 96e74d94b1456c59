#pragma once

#include "record/fileversion.h"
#include "record/recordline.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The data file: the running executable's directory followed by
// "chipnote.txt". The executable's path is read afresh on each call, so a
// moved program directory is followed; the working directory plays no part.
QString DataFileName();

// An existing entry that is not a directory.
bool DataFileExists(const QString &fileName);

// Files this large are refused: read and written, no register comes near.
inline constexpr qint64 MaximumDataFileSize = qint64(1) << 31;

// Whether a read follows a symbolic link: the data file's name may be one;
// a copy beside it is read only as the file it is.
enum class Links
{
    Follow,
    Refuse
};

// The whole file as bytes, unconverted; a locked register unsealed with
// the keys set for it (registerseal.h), refused with SealError otherwise. Only regular files below
// MaximumDataFileSize are read; a FIFO, a device or a socket is refused
// without blocking. Throws EFOpenError when the file cannot be opened, is
// too large or grows too large, or a read fails part-way. *identity, when
// given, is the file's identity as it was opened.
QByteArray ReadDataFile(const QString &fileName, FileIdentity *identity = nullptr,
                        Links links = Links::Follow);

// The file's first `size` bytes as they are (fewer when it is shorter),
// never unsealed: a locked register's header. Refuses what ReadDataFile
// refuses.
QByteArray ReadDataFileStart(const QString &fileName, qsizetype size);

// The same, once no other program is writing the file: it is read under a
// read lease, which is refused while any program has the file open for
// writing (an editor saving in place). Without leases (another user's file,
// or a filesystem without them), a file that changes while it is read, or
// ends mid-line (a locked one: does not open whole) and changed within
// the last two seconds, is not final.
// Waits up to 3 seconds, then throws EFOpenError.
QByteArray ReadFinalDataFile(const QString &fileName, FileIdentity *identity = nullptr,
                             Links links = Links::Follow);

// The owner of the data file's final target; this user when there is none.
uid_t RegisterOwner(const QString &fileName);

// Whether a file is read as it is, or once final (as ReadFinalDataFile).
enum class Reading
{
    AsItIs,
    Final
};

// A file beside the register read as one of the register's own (its
// history, a conflict copy, a version set aside by a save): a regular
// file, not a link, of `owner`, read whole. Nothing when there is none.
// Throws EFCreateError when it is not such a file ("not a regular file",
// "not a file of the register's owner"), EFOpenError as ReadDataFile.
// *identity, when given, is the file's as it was opened.
std::optional<QByteArray> ReadRegisterOwnersFile(const QString &path, uid_t owner,
                                                 FileIdentity *identity = nullptr,
                                                 Reading reading = Reading::AsItIs);

// Takes a file's bytes part by part, in order (see ReadFinalDataFileInParts):
// each part PartSize bytes from a multiple of it, the last one shorter.
class DataFileParts
{
public:
    static constexpr qsizetype PartSize = 1 << 20;
    virtual ~DataFileParts() = default;
    // A read begins, or begins again: what was taken before is forgotten.
    virtual void Restart() = 0;
    // The next bytes of the file; false ends the read.
    virtual bool Take(QByteArrayView part) = 0;
    // Whether a locked register's bytes are taken as they are (to unseal
    // them here); otherwise they are unsealed first (registerseal.h).
    virtual bool TakesLockedBytes() const { return false; }
    // Where the parts may be put directly instead of being taken (an
    // unsealed register is opened into it); none unless gathered whole.
    virtual QByteArray *GatherInto() { return nullptr; }
};

// Keeps what it takes, whole.
struct GatheredParts : DataFileParts
{
    QByteArray bytes;
    void Restart() override { bytes.clear(); }
    bool Take(QByteArrayView part) override
    {
        bytes.append(part);
        return true;
    }
    QByteArray *GatherInto() override { return &bytes; }
};

// ReadFinalDataFile, handing the bytes on in parts instead of holding them
// all. False when `parts` ended the read. Throws as ReadFinalDataFile.
// A locked register is unsealed with the keys set for it (registerseal.h),
// and is final once it opens whole, unless `parts` takes it as it is.
bool ReadFinalDataFileInParts(const QString &fileName, DataFileParts &parts,
                              FileIdentity *identity = nullptr);

// Throws EFCreateError when the file is there but cannot be saved: it is
// not a regular file (a directory, a FIFO...), or this user may not write
// it. A missing file can be saved (it is created).
void CheckDataFileWritable(const QString &fileName);

// A save that replaces only the version of the file its content was merged
// with.
struct SaveGuard
{
    FileIdentity merged; // the version merged with; not existing: none yet
    // Set when another program renamed a version of its own into place at
    // the moment of the save: the file holds the new content, and that
    // version lies under a conflict copy name (see ConflictCopies), here.
    QString displaced;
    // Called once, when every byte is ready and just before the file
    // changes: what must be on disk before the register is (the history).
    std::function<void()> beforeChange;
};

// Saves the lines, each followed by CR LF, sealed when keys are set for the
// file (registerseal.h), through a DataSaveFile (how, and
// what it throws: datasavefile.h). Throws EFCreateError also when the file
// cannot be saved (CheckDataFileWritable), and EWriteError when the
// register would be MaximumDataFileSize or larger. With `guard`, the file
// changes only while it is guard->merged: otherwise nothing changes and
// false is returned. *identity, when given, is the new file's identity.
bool WriteDataFile(const QString &fileName, const QList<RecordLine> &lines,
                   FileIdentity *identity = nullptr, SaveGuard *guard = nullptr);
bool WriteDataFile(const QString &fileName, LineRuns runs, FileIdentity *identity = nullptr,
                   SaveGuard *guard = nullptr);

// Removes the copies (".chipnote.txt.chipnote-save-XXXXXX.part", see
// IsTemporaryCopyName) that saves killed part-way left beside the file,
// the register or its history: only that name, only regular files owned by
// this user with a single link. Saves remove them too.
void RemoveLeftoverCopies(const QString &fileName);

// Holds an exclusive lock on the file's directory, so that saves of several
// running copies of the program take turns. Best effort: a directory that
// cannot be opened is not locked.
class DataDirectoryLock
{
public:
    explicit DataDirectoryLock(const QString &fileName);
    ~DataDirectoryLock();
    DataDirectoryLock(const DataDirectoryLock &) = delete;
    DataDirectoryLock &operator=(const DataDirectoryLock &) = delete;

private:
    int m_fd;
};
