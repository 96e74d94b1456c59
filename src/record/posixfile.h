#pragma once

// Small helpers for the data file's system calls; internal to src/record.

#include "record/fileversion.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

inline QByteArray Native(const QString &path)
{
    return QFile::encodeName(path);
}

// Where a save must land: the final target of a symbolic link chain, so the
// link itself stays in place. A target's ".." is resolved by the system, not
// by its spelling: the link's folder may be a held one (see HeldDirectory).
inline QString ResolvedTarget(const QString &fileName)
{
    QString path = QFileInfo(fileName).absoluteFilePath();
    char target[PATH_MAX];
    for (int hops = 0; hops < 40; ++hops) {
        const ssize_t length = ::readlink(Native(path).constData(), target, sizeof target);
        if (length <= 0 || length == ssize_t(sizeof target))
            break;
        const QString linked = QFile::decodeName(QByteArray(target, length));
        if (linked.startsWith(u'/')) {
            path = QFileInfo(linked).absoluteFilePath();
            continue;
        }
        const QFileInfo relative(QFileInfo(path).path() + u'/' + linked);
        QString folder = relative.path();
        if (linked.contains(QStringLiteral(".."))) {
            char real[PATH_MAX];
            if (::realpath(Native(folder).constData(), real))
                folder = QFile::decodeName(real);
        }
        path = folder + u'/' + relative.fileName();
    }
    return path;
}

inline FileIdentity IdentityOfStat(const struct stat &info)
{
    FileIdentity identity;
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = info.st_mtim;
    identity.changed = info.st_ctim;
    identity.owner = info.st_uid;
    return identity;
}

// Writes all the bytes at the descriptor's offset; false, errno set, when
// a write fails (ENOSPC for one that writes nothing).
inline bool WriteAll(int fd, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t written = ::write(fd, bytes.data(), size_t(bytes.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = ENOSPC;
        if (written <= 0)
            return false;
        bytes = bytes.sliced(written);
    }
    return true;
}

// The file descriptor is closed when this goes out of scope.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(other.Release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = other.Release();
        }
        return *this;
    }

    int Get() const { return m_fd; }
    // Hands the descriptor over; it is no longer closed here.
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};
