// Preloaded into a test's child process: close() of a save's copy of the
// data file (".chipnote.txt.chipnote-save-XXXXXX.part", or an unnamed O_TMPFILE
// copy, which /proc shows as "#inode (deleted)") closes it and then reports
// EIO, as NFS does when write-back fails.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

extern "C" int close(int fd)
{
    static int (*real_close)(int);
    if (!real_close)
        real_close = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    const int result = real_close(fd);
    if (length > 0) {
        target[length] = '\0';
        const char *name = strrchr(target, '/');
        static const char prefix[] = ".chipnote.txt.chipnote-save-";
        const bool copy = name && strncmp(name + 1, prefix, sizeof prefix - 1) == 0 &&
                          strlen(name + 1) == sizeof prefix - 1 + 6 + 5;
        const bool unnamed = name && name[1] == '#' && strstr(name, " (deleted)");
        if (copy || unnamed) {
            errno = EIO;
            return -1;
        }
    }
    return result;
}
