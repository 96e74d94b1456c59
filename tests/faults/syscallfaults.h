#pragma once

// Makes one system call of the code linked into a test fail, as a failing
// disk, a full disk or a lost network share would, or lets another program
// act at the very moment before a rename. Linked with the linker's --wrap
// for each call (chipnote_wrap_syscalls in CMake), it stands between the
// record code and the C library; Qt's own calls go past it. A fault or a
// hook acts on the calls of the thread that set it only: what a pool
// thread writes meanwhile (the own version's copy) goes past it.

#include <functional>

enum class SyscallFault
{
    Read,          // read(): a read of the data file or a copy
    CreateCopy,    // open() with O_TMPFILE: the save's unnamed copy
    Write,         // write()
    Fdatasync,     // fdatasync()
    Close,         // close() of a descriptor open for writing
    Rename,        // rename() or renameat2()
    SyncDirectory, // fsync(): only directories are synced so
    Chown,         // fchown(): ENOSYS where a filesystem has no owners
    Ftruncate,     // ftruncate()
};

// The `nth` call of the kind from now on fails with `error`, and so do the
// `times` - 1 calls of the kind after it.
void ArmSyscallFault(SyscallFault fault, int error, int nth = 1, int times = 1);
void DisarmSyscallFault();
// Whether the armed fault has failed its call.
bool SyscallFaultFired();

// Runs `action` once, just before the next rename() or renameat2(): what
// another program does in the last moment of a save.
void BeforeNextRename(std::function<void()> action);
// The same before the next open() of a named file for writing, as a save
// in place opens the file.
void BeforeNextOpenForWriting(std::function<void()> action);
// The same before the next read(): a read of the register under way.
void BeforeNextRead(std::function<void()> action);
