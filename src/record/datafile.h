#pragma once

#include "record/recordline.h"

#include <QList>
#include <QString>

#include <ctime>
#include <sys/types.h>

// The data file: the running executable's directory followed by
// "chipnote.txt". The executable's path is read afresh on each call, so a
// moved program directory is followed; the working directory plays no part.
QString DataFileName();

// True when the path names an existing entry that is not a directory.
bool DataFileExists(const QString &fileName);

// Which file a path names, and which version of it: equal identities mean
// nobody has replaced or rewritten the file in between.
struct FileIdentity
{
    bool exists = false;
    int error = 0; // errno when the path could not be examined
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileIdentity &other) const;
};

// The identity of the file the path names (links followed); a directory
// counts as no file, as for DataFileExists.
FileIdentity IdentityOf(const QString &fileName);

// The whole file as bytes, unconverted. Only regular files are read; a FIFO,
// a device or a socket is refused without blocking. Throws EFOpenError when
// the file cannot be opened or a read fails part-way. *identity, when given,
// is the file's identity as it was opened.
QByteArray ReadDataFile(const QString &fileName, FileIdentity *identity = nullptr);

// Replaces the file with the lines, each followed by CR LF, through a save
// file: the new content goes to a temporary copy beside the target
// ("chipnote.txt.XXXXXX") that takes the target's owner, group, mode and
// extended attributes before the first byte is written (a new file is
// owner-only); it is synced and closed, and only then renamed into the
// target's place, after which the directory is synced. A failure before the
// rename leaves the old file byte for byte as it was and no copy behind; a
// failing directory sync after it reports EWriteError with the new file
// already in place. A symbolic link stays a link whose target is replaced.
// Throws EFCreateError or EWriteError, each naming the failed step (see
// RecordFileError::Detail). *identity, when given, is the new file's
// identity once it is in place.
void WriteDataFile(const QString &fileName, const QList<RecordLine> &lines,
                   FileIdentity *identity = nullptr);

// Removes the temporary copies ("chipnote.txt.XXXXXX") that saves killed
// part-way left beside the file: only regular files owned by this user with
// a single link. Saves remove them too.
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
