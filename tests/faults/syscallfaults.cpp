/*
 * Linked with the GNU linker's --wrap option, these __wrap_ functions stand in for file calls and
 * can make chosen ones fail or run a test's action just before them. A test arms one fault plan or
 * sets a hook from its own thread. Each wrapper then asks Fails whether to return -1 with the
 * planned errno or pass the call to its __real_ counterpart. Plan and hooks act on the thread that
 * set them, so other threads' calls pass through untouched.
 */
#include "syscallfaults.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

extern "C" {
ssize_t __real_read(int fd, void *buffer, size_t size);
ssize_t __real_write(int fd, const void *buffer, size_t size);
int __real_open(const char *path, int flags, ...);
int __real_fdatasync(int fd);
int __real_fsync(int fd);
int __real_close(int fd);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_ftruncate(int fd, off_t length);
int __real_rename(const char *from, const char *to);
int __real_renameat2(int fromDirectory, const char *from, int toDirectory, const char *to,
                     unsigned flags);
}

namespace {

struct Armed
{
    SyscallFault fault;
    int error;
    int remaining; // calls to let through first
    int times;     // calls to fail then
};

// What the test thread set acts on its own calls only.
struct Hook
{
    std::atomic<std::thread::id> thread;
    std::function<void()> action;
};

std::atomic<bool> armed{false};
std::atomic<std::thread::id> armedBy;
// Not atomic: Fails reads it only after armedBy has matched the calling thread.
Armed plan{};
std::atomic<bool> fired{false};
Hook beforeRename;
Hook beforeOpenForWriting;
Hook beforeRead;

// The local state folder (localstate.h) stands for another disk than the
// register's: its files go past faults and hooks.
bool InLocalState(const char *path)
{
    const char *state = getenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    // The closing slash keeps a sibling such as "chipnote-old" from matching the prefix.
    const std::string folder =
        (state && state[0] == '/' ? std::string(state)
                                  : std::string(home ? home : "") + "/.local/state") +
        "/chipnote/";
    return path && strncmp(path, folder.c_str(), folder.size()) == 0;
}

bool InLocalState(int fd)
{
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // Two bytes stay free for the slash and the terminator, which readlink does not write.
    const ssize_t length = readlink(link, target, sizeof target - 2);
    if (length <= 0)
        return false;
    target[length] = '/'; // the folder itself, as a directory synced
    target[length + 1] = '\0';
    return InLocalState(target);
}

// True when this call of the kind is the one to fail; errno is then set.
template <typename Place> bool Fails(SyscallFault fault, Place place)
{
    // These tests come before the countdown, so calls of another kind, thread or place don't use
    // it up.
    if (!armed.load() || armedBy.load() != std::this_thread::get_id() || plan.fault != fault ||
        InLocalState(place))
        return false;
    // With nth 3 and times 2, remaining starts at 2: calls one and two pass, three and four fail,
    // and the fourth disarms the plan.
    if (plan.remaining-- > 0)
        return false;
    if (--plan.times <= 0)
        armed = false;
    fired = true;
    errno = plan.error;
    return true;
}

void RunOnce(Hook &hook, const char *path)
{
    if (hook.thread.load() != std::this_thread::get_id() || InLocalState(path))
        return;
    // The hook is emptied before the action runs, so a rename, open or read inside the action
    // cannot start it again.
    if (std::function<void()> action = std::exchange(hook.action, nullptr))
        action();
}

void Set(Hook &hook, std::function<void()> action)
{
    hook.thread = std::this_thread::get_id();
    hook.action = std::move(action);
}

} // namespace

void ArmSyscallFault(SyscallFault fault, int error, int nth, int times)
{
    plan = {fault, error, nth - 1, times};
    armedBy = std::this_thread::get_id();
    fired = false;
    armed = true;
}

void DisarmSyscallFault()
{
    // Leaves fired as it is, so a test can still ask afterwards whether the fault struck.
    armed = false;
}

bool SyscallFaultFired()
{
    return fired.load();
}

void BeforeNextRename(std::function<void()> action)
{
    Set(beforeRename, std::move(action));
}

void BeforeNextOpenForWriting(std::function<void()> action)
{
    Set(beforeOpenForWriting, std::move(action));
}

void BeforeNextRead(std::function<void()> action)
{
    Set(beforeRead, std::move(action));
}

extern "C" {

ssize_t __wrap_read(int fd, void *buffer, size_t size)
{
    // The thread is compared first to spare other threads' reads the /proc lookup. The null path
    // then passes RunOnce's own folder test.
    if (beforeRead.thread.load() == std::this_thread::get_id() && !InLocalState(fd))
        RunOnce(beforeRead, nullptr);
    return Fails(SyscallFault::Read, fd) ? -1 : __real_read(fd, buffer, size);
}

ssize_t __wrap_write(int fd, const void *buffer, size_t size)
{
    return Fails(SyscallFault::Write, fd) ? -1 : __real_write(fd, buffer, size);
}

int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    // The mode argument exists only with these flags; reading it otherwise would be undefined.
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared. The path names a
    // directory here, and the added slash lets the state folder itself match.
    if ((flags & O_TMPFILE) == O_TMPFILE &&
        Fails(SyscallFault::CreateCopy, (std::string(path) + '/').c_str()))
        return -1;
    if ((flags & O_TMPFILE) != O_TMPFILE && (flags & O_ACCMODE) != O_RDONLY)
        RunOnce(beforeOpenForWriting, path);
    return __real_open(path, flags, mode);
}

int __wrap_fdatasync(int fd)
{
    return Fails(SyscallFault::Fdatasync, fd) ? -1 : __real_fdatasync(fd);
}

int __wrap_fsync(int fd)
{
    return Fails(SyscallFault::SyncDirectory, fd) ? -1 : __real_fsync(fd);
}

int __wrap_close(int fd)
{
    // Asked before closing, while the descriptor still has flags. Read-only descriptors neither
    // fail nor count.
    const int flags = ::fcntl(fd, F_GETFL);
    const bool writing = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
    if (!writing || !Fails(SyscallFault::Close, fd))
        return __real_close(fd);
    // As NFS reports a failed write-back: the descriptor is closed all the same.
    const int error = errno;
    // The real close may overwrite errno, hence the saved copy.
    __real_close(fd);
    errno = error;
    return -1;
}

int __wrap_fchown(int fd, uid_t owner, gid_t group)
{
    return Fails(SyscallFault::Chown, fd) ? -1 : __real_fchown(fd, owner, group);
}

int __wrap_ftruncate(int fd, off_t length)
{
    return Fails(SyscallFault::Ftruncate, fd) ? -1 : __real_ftruncate(fd, length);
}

int __wrap_rename(const char *from, const char *to)
{
    // Runs ahead of the fault check, so the action happens even when this rename is made to fail.
    RunOnce(beforeRename, to);
    return Fails(SyscallFault::Rename, to) ? -1 : __real_rename(from, to);
}

int __wrap_renameat2(int fromDirectory, const char *from, int toDirectory, const char *to,
                     unsigned flags)
{
    // Shares hook and countdown with rename: falling back from one to the other counts as two
    // calls.
    RunOnce(beforeRename, to);
    return Fails(SyscallFault::Rename, to)
               ? -1
               : __real_renameat2(fromDirectory, from, toDirectory, to, flags);
}
}
