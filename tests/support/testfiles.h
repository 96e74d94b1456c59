#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>

#include <sys/resource.h>

// The file's bytes, or "<unreadable>" when it cannot be read.
QByteArray ReadFileBytes(const QString &path);

// The lines as a data file holds them, each followed by CR LF.
QByteArray DataFileOf(const QList<QByteArray> &lines);
// The codes of the cards (every field but the phone number): what a locked
// register must never show in the clear.
QList<QByteArray> CodesOf(const QList<QByteArray> &lines);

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

// Runs this test executable again as a child, with `wrapper` (a command and
// its arguments, e.g. strace or setpriv) in front and `environment`
// ("NAME=value") added; its main() sees the environment and does one step.
// Returns its standard output, trimmed, with " <killed>" appended when it
// crashed; *errors, when given, receives its standard error, trimmed.
QString RunSelfAsChild(QStringList wrapper, const QStringList &environment,
                       QString *errors = nullptr);

// True when this process may act as other users (setpriv) and ignore
// file permissions: root.
bool RunningAsRoot();

// One entry of a POSIX ACL: tag (1 user_obj, 2 user, 4 group_obj, 8 group,
// 0x10 mask, 0x20 other), permissions (4 r, 2 w, 1 x) and the user or group
// id (for user and group entries).
struct AclEntry
{
    quint16 tag;
    quint16 permissions;
    quint32 id = 0xffffffffu;
};
// The ACL as the "system.posix_acl_access" or "system.posix_acl_default"
// extended attribute holds it; entries in tag order.
QByteArray AclAttribute(std::initializer_list<AclEntry> entries);
