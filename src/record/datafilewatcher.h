#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

// Tells when the data file may have changed on disk: written in place, replaced
// (editors and sync tools rename a new file over it), removed, or a file appeared
// beside it (a conflict copy). Watches the file, its folder and, for a symbolic
// link, its target and the target's folder, by the system's notifications: nothing
// runs while nothing changes. A burst of changes is told once, a moment after it ends.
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
