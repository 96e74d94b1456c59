#include "record/ownversion.h"

#include "record/helddirectory.h"
#include "record/localstate.h"
#include "record/posixfile.h"
#include "record/sortedlines.h"

#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QByteArrayView Header = "chipnote own version 1 ";
constexpr qint64 MaximumHeaderSize = 8192;

QString OwnVersionPath(const QString &registerFileName)
{
    return LocalStatePath(registerFileName, QStringLiteral("own"), QStringLiteral(".txt"));
}

void ForgetAnyOwnVersion(const QString &registerFileName)
{
    const QString path = OwnVersionPath(registerFileName);
    if (!path.isEmpty())
        ::unlink(Native(path).constData());
}

// The register as the user knows it: a version kept for another register
// that had the folder's device and inode before is not this one's.
QByteArray RegisterName(const QString &registerFileName)
{
    return QUrl::toPercentEncoding(ShownFileName(ResolvedTarget(registerFileName)));
}

void Said(const QString &registerFileName, const char *why)
{
    std::fprintf(stderr, "chipnote: the last version written of \"%s\" is not kept: %s\n",
                 qPrintable(ShownFileName(registerFileName)), why);
}

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// The rest of `from` after `to`'s end: in the kernel where it can, else
// through a buffer.
bool CopyRest(int from, int to, qint64 size)
{
    qint64 left = size;
    while (left > 0) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, size_t(left), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            break;
        left -= copied;
    }
    if (left == 0)
        return true;
    if (::lseek(from, size - left, SEEK_SET) < 0)
        return false;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (left > 0) {
        const ssize_t read =
            ::read(from, buffer.data(), size_t(std::min<qint64>(left, buffer.size())));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0 || !WriteAll(to, buffer.constData(), size_t(read)))
            return false;
        left -= read;
    }
    return true;
}

struct KeptHeader
{
    QByteArray key;
    QByteArray registerName;
    qint64 size = 0; // of the header line, line end included
};

std::optional<KeptHeader> ReadHeader(const QString &path)
{
    if (!IsOwnStateFile(path, MaximumDataFileSize + MaximumHeaderSize))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray start = file.read(MaximumHeaderSize);
    const qsizetype end = start.indexOf('\n');
    if (end < 0 || !start.startsWith(Header))
        return std::nullopt;
    const QList<QByteArray> fields = start.mid(Header.size(), end - Header.size()).split(' ');
    if (fields.size() != 2 || fields[0].size() != 32)
        return std::nullopt;
    return KeptHeader{fields[0], fields[1], end + 1};
}

} // namespace

bool KeepOwnVersion(const QString &registerFileName, const FileIdentity &written,
                    const RegisterStamp &stamp)
{
    const QString path = OwnVersionPath(registerFileName);
    if (path.isEmpty() || !MakeLocalStateDirectory()) {
        Said(registerFileName, "its folder cannot be made");
        return false;
    }
    const FileDescriptor source(
        ::open(Native(registerFileName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info;
    if (source.Get() < 0 || ::fstat(source.Get(), &info) != 0 ||
        !(IdentityOfStat(info) == written)) {
        ForgetAnyOwnVersion(registerFileName);
        Said(registerFileName, "the register changed meanwhile");
        return false;
    }
    QByteArray temporary = Native(path) + ".new-XXXXXX";
    const FileDescriptor copy(::mkostemp(temporary.data(), O_CLOEXEC));
    const QByteArray header =
        Header.toByteArray() + stamp.Key() + ' ' + RegisterName(registerFileName) + '\n';
    const bool copied = copy.Get() >= 0 &&
                        WriteAll(copy.Get(), header.constData(), header.size()) &&
                        CopyRest(source.Get(), copy.Get(), info.st_size);
    if (copied && ::rename(temporary.constData(), Native(path).constData()) == 0)
        return true;
    const int error = errno;
    if (copy.Get() >= 0)
        ::unlink(temporary.constData());
    ForgetAnyOwnVersion(registerFileName);
    Said(registerFileName, std::strerror(error));
    return false;
}

QByteArray OwnVersionKey(const QString &registerFileName)
{
    const std::optional<KeptHeader> header = ReadHeader(OwnVersionPath(registerFileName));
    if (!header || header->registerName != RegisterName(registerFileName))
        return {};
    return header->key;
}

std::optional<QList<RecordLine>> ReadOwnVersion(const QString &registerFileName,
                                                const QByteArray &key,
                                                const RecordCollation &collation)
{
    const QString path = OwnVersionPath(registerFileName);
    const std::optional<KeptHeader> header = ReadHeader(path);
    if (!header || header->key != key || header->registerName != RegisterName(registerFileName))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(header->size))
        return std::nullopt;
    RegisterStamp stamp;
    QList<RecordLine> lines = SortedUniqueLines(file.readAll(), collation, &stamp);
    if (stamp.Key() != header->key)
        return std::nullopt; // torn, or changed by hand
    return lines;
}

void ForgetOwnVersion(const QString &registerFileName, const QByteArray &key)
{
    const QString path = OwnVersionPath(registerFileName);
    const std::optional<KeptHeader> header = ReadHeader(path);
    if (header && (key.isEmpty() || header->key == key))
        ::unlink(Native(path).constData());
}
