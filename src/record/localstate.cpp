/*
 * Builds the paths of this machine's state files from the device and inode of the register's
 * folder, and makes, reads and removes what lies there. LocalStatePath is the one place where
 * names are formed, and its empty result, for a folder that cannot be examined, is passed over by
 * the reader and the remover.
 */
#include "record/localstate.h"

#include "record/posixfile.h"

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

QString StateDirectory()
{
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored: it would depend on the working directory.
    const QString base = !state.isEmpty() && state.startsWith('/')
                             ? QFile::decodeName(state)
                             : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/chipnote");
}

} // namespace

QString LocalStatePath(const QString &registerFileName, const QString &kind, const QString &suffix)
{
    if (registerFileName.isEmpty())
        return StateDirectory() + u'/' + kind + suffix;
    const QString folder = QFileInfo(ResolvedTarget(registerFileName)).absolutePath();
    struct stat info;
    if (::stat(Native(folder).constData(), &info) != 0)
        return {};
    // Both numbers are in hexadecimal: kind "own", device 2049, inode 255 and suffix ".txt" give
    // "own-801-ff.txt".
    return StateDirectory() + QStringLiteral("/%1-%2-%3%4")
                                  .arg(kind)
                                  .arg(quint64(info.st_dev), 0, 16)
                                  .arg(quint64(info.st_ino), 0, 16)
                                  .arg(suffix);
}

bool MakeLocalStateDirectory()
{
    const QString directory = StateDirectory();
    // mkpath also succeeds for a folder already there, whose mode is then set back to 0700.
    return QDir().mkpath(directory) && ::chmod(Native(directory).constData(), 0700) == 0;
}

QByteArray ReadOwnStateFile(const QString &path, qint64 maximumSize, qint64 readSize)
{
    struct stat entry;
    QFile file(path);
    // lstat looks at the name itself, so a symbolic link is refused as not regular.
    if (path.isEmpty() || ::lstat(Native(path).constData(), &entry) != 0 ||
        !S_ISREG(entry.st_mode) || entry.st_uid != ::geteuid() || entry.st_size > maximumSize ||
        !file.open(QIODevice::ReadOnly))
        return {};
    return file.read(readSize < 0 ? maximumSize : readSize);
}

void RemoveLocalState(const QString &registerFileName)
{
    for (const auto &[kind, suffix] :
         {std::pair("own", ".txt"), std::pair("own", ".history"), std::pair("waiting", ".state"),
          std::pair("unconfirmed", ".state")}) {
        const QString path =
            LocalStatePath(registerFileName, QLatin1String(kind), QLatin1String(suffix));
        if (!path.isEmpty())
            ::unlink(Native(path).constData());
    }
}
