#include "record/datafilewatcher.h"

#include "record/posixfile.h"

namespace {

constexpr int QuietMs = 300;

} // namespace

DataFileWatcher::DataFileWatcher(QObject *parent) : QObject(parent)
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(QuietMs);
    connect(&m_quiet, &QTimer::timeout, this, &DataFileWatcher::changed);
    const auto noticed = [this] {
        Rewatch();
        m_quiet.start();
    };
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, noticed);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, noticed);
}

void DataFileWatcher::Watch(const QString &fileName)
{
    m_fileName = fileName;
    Rewatch();
}

void DataFileWatcher::Rewatch()
{
    // A file replaced by rename is a new file: a watch on the path may still
    // follow the old one, so file watches are always set anew.
    if (!m_watcher.files().isEmpty())
        m_watcher.removePaths(m_watcher.files());
    QStringList files;
    QStringList directories;
    for (const QString &file :
         {QFileInfo(m_fileName).absoluteFilePath(), ResolvedTarget(m_fileName)}) {
        if (QFileInfo(file).isFile() && !files.contains(file))
            files.append(file);
        const QString directory = QFileInfo(file).absolutePath();
        if (!directories.contains(directory) && !m_watcher.directories().contains(directory))
            directories.append(directory);
    }
    if (!files.isEmpty())
        m_watcher.addPaths(files);
    if (!directories.isEmpty())
        m_watcher.addPaths(directories);
}
