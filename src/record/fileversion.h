#pragma once

// Which version of a file a path names, and whether another program writes it.

#include <ctime>
#include <sys/types.h>

class QString;

// Equal identities mean nobody has replaced or rewritten the file in between.
struct FileIdentity
{
    bool exists = false;
    int error = 0; // errno when the path could not be examined
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    uid_t owner = 0; // not compared

    bool operator==(const FileIdentity &other) const;
    // The same file and content; the change time, which a rename sets, is left out.
    bool SameContentAs(const FileIdentity &other) const;
};

// Links followed; a directory counts as no file, as for DataFileExists.
FileIdentity IdentityOf(const QString &fileName);

// Whether another program is known to write the file (a read lease is refused).
bool IsOpenForWriting(const QString &fileName);

// Whether the file is still that version and nobody writes it: a save's last question.
bool IsStillVersion(const QString &fileName, const FileIdentity &version);

// Takes a read lease on an open file: refused (EAGAIN) while any program has it
// open for writing; a writer opening it later breaks it, and it is let go at once.
bool TakeReadLease(int fd);
// False once a writer has broken the lease.
bool LeaseStillHeld(int fd);
