#pragma once

#include <QString>

// The data file's folder, held open for the run. Its path goes through the open
// folder (/proc/self/fd/N/name), so every read, save, lock and watch reaches the
// folder where it is now: a rename or move changes nothing, and nothing is made at
// its old path. Where the folder cannot be held (no /proc), the path is the one given.
class HeldDirectory
{
public:
    explicit HeldDirectory(const QString &fileName);
    ~HeldDirectory();
    HeldDirectory(const HeldDirectory &) = delete;
    HeldDirectory &operator=(const HeldDirectory &) = delete;

    // The file's path through the held folder.
    const QString &FilePath() const { return m_filePath; }

private:
    int m_fd = -1;
    QString m_filePath;
};

// A path as the user knows it: one through a held folder names the folder where it is now.
QString ShownFileName(const QString &path);
