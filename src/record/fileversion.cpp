#include "record/fileversion.h"

#include "record/posixfile.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

namespace {

bool SameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// On a lease break the kernel holds the writer's open until we let go (up to
// 45 s): the handler lets go at once, and the read under way counts as not final.
void LetLeaseGo(int, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = savedErrno;
}

int LeaseBreakSignal()
{
    static const int signal = [] {
        // A real-time signal: each break is queued with its descriptor.
        const int chosen = SIGRTMIN + 1;
        struct sigaction action = {};
        action.sa_sigaction = LetLeaseGo;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        // With that queue full the kernel sends SIGIO, whose default ends the program.
        struct sigaction sigio = {};
        if (::sigaction(SIGIO, nullptr, &sigio) == 0 && sigio.sa_handler == SIG_DFL)
            ::sigaction(SIGIO, &action, nullptr);
        return ::sigaction(chosen, &action, nullptr) == 0 ? chosen : 0;
    }();
    return signal;
}

} // namespace

bool FileIdentity::operator==(const FileIdentity &other) const
{
    return SameContentAs(other) && (!exists || SameTime(changed, other.changed));
}

bool FileIdentity::SameContentAs(const FileIdentity &other) const
{
    if (error != 0 || other.error != 0)
        return false;
    if (exists != other.exists)
        return false;
    return !exists || (device == other.device && inode == other.inode && size == other.size &&
                       SameTime(modified, other.modified));
}

FileIdentity IdentityOf(const QString &fileName)
{
    struct stat info;
    FileIdentity identity;
    if (::stat(Native(fileName).constData(), &info) == 0)
        return S_ISDIR(info.st_mode) ? identity : IdentityOfStat(info);
    if (errno != ENOENT && errno != ENOTDIR)
        identity.error = errno;
    return identity;
}

// No lease is taken where a break could not be handled.
bool TakeReadLease(int fd)
{
    const int signal = LeaseBreakSignal();
    if (signal == 0 || ::fcntl(fd, F_SETSIG, signal) != 0) {
        errno = ENOLCK;
        return false;
    }
    return ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

bool LeaseStillHeld(int fd)
{
    return ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

bool IsOpenForWriting(const QString &fileName)
{
    const FileDescriptor fd(
        ::open(Native(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return fd.Get() >= 0 && !TakeReadLease(fd.Get()) && errno == EAGAIN;
}

bool IsStillVersion(const QString &fileName, const FileIdentity &version)
{
    return IdentityOf(fileName) == version && !IsOpenForWriting(fileName);
}
