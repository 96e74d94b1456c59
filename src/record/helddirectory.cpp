/*
 * The constructor starts with the path as given and puts the one through the held descriptor in
 * its place only after the open and a check by device and inode have both succeeded. ShownFileName
 * goes the other way with readlink, and returns a path it cannot translate unchanged.
 */
#include "record/helddirectory.h"

#include "record/posixfile.h"

#include <fcntl.h>
#include <limits.h>

namespace {

const QString HeldPrefix = QStringLiteral("/proc/self/fd/");

} // namespace

HeldDirectory::HeldDirectory(const QString &fileName) : m_filePath(fileName)
{
    const QFileInfo info(fileName);
    // O_PATH asks for no read permission on the folder: the descriptor only serves to resolve
    // names from.
    m_fd = ::open(Native(info.absolutePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
        return;
    const QString held = HeldPrefix + QString::number(m_fd);
    // Only where the system resolves it as the same folder.
    struct stat viaHeld, direct;
    if (::stat(Native(held).constData(), &viaHeld) != 0 || ::fstat(m_fd, &direct) != 0 ||
        viaHeld.st_dev != direct.st_dev || viaHeld.st_ino != direct.st_ino) {
        ::close(std::exchange(m_fd, -1));
        return;
    }
    m_filePath = held + u'/' + info.fileName();
}

HeldDirectory::~HeldDirectory()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString ShownFileName(const QString &path)
{
    if (!path.startsWith(HeldPrefix))
        return path;
    const qsizetype end = path.indexOf(u'/', HeldPrefix.size());
    const QString folder = path.left(end < 0 ? path.size() : end);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(Native(folder).constData(), target, sizeof target);
    // Descriptors of pipes or sockets have link texts such as "socket:[123]", which name no
    // folder.
    if (length <= 0 || target[0] != '/')
        return path;
    const QString where = QFile::decodeName(QByteArray(target, length));
    return end < 0 ? where : where + path.mid(end);
}
