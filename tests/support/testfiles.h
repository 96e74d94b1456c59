#pragma once

#include <QByteArray>
#include <QString>

#include <sys/resource.h>

// The file's bytes, or "<unreadable>" when it cannot be read.
QByteArray ReadFileBytes(const QString &path);

// Replaces whatever is at the path (a link included) with a regular file
// holding the bytes; ends the test run when that fails.
void WriteFixture(const QString &path, const QByteArray &bytes);

// Limits the size of files this process writes, as a full disk would, also
// for root; a write past the limit fails with EFBIG instead of raising
// SIGXFSZ. Both are restored when the limit goes out of scope.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit m_saved;
    void (*m_savedHandler)(int);
};
