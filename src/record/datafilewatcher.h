#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

// Tells when the data file may have changed on disk: written in place, replaced (editors and
// sync tools rename a new file over it), removed, or a conflict copy appeared beside it. It
// watches the file, its folder, and a symbolic link's target and its folder, by the system's
// notifications: nothing runs while nothing changes. A burst is told once, a moment after it ends.
class DataFileWatcher : public QObject
{
    Q_OBJECT
public:
    explicit DataFileWatcher(QObject *parent = nullptr);

    void Watch(const QString &fileName);

signals:
    void changed();

private:
    void Rewatch();

    QFileSystemWatcher m_watcher;
    QTimer m_quiet;
    QString m_fileName;
};
