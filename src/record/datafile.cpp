#include "record/datafile.h"

#include "record/recorderrors.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstring>
#include <vector>

namespace {

constexpr size_t WriteBufferSize = 1 << 20;

// Where a save must land: the final target of a symbolic link chain, so the
// link itself stays in place.
QString ResolvedTarget(const QString &fileName)
{
    QFileInfo info(fileName);
    for (int hops = 0; info.isSymLink() && hops < 40; ++hops)
        info.setFile(info.symLinkTarget());
    return info.absoluteFilePath();
}

} // namespace

QString DataFileName()
{
    QString directory = QCoreApplication::applicationDirPath();
    if (!directory.endsWith(u'/'))
        directory += u'/';
    return directory + QStringLiteral("chipnote.txt");
}

bool DataFileExists(const QString &fileName)
{
    const QFileInfo info(fileName);
    return info.exists() && !info.isDir();
}

QByteArray ReadDataFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw EFOpenError(fileName);

    // One spare byte lets the final read see the end of a regular file
    // without growing the buffer; files that report no size grow as read.
    QByteArray data;
    data.resize(qMax<qint64>(file.size(), 0) + 1);
    qsizetype used = 0;
    for (;;) {
        if (used == data.size())
            data.resize(data.size() + qMax<qsizetype>(data.size(), 64 * 1024));
        const qint64 got = file.read(data.data() + used, data.size() - used);
        if (got < 0)
            throw EFOpenError(fileName);
        if (got == 0)
            break;
        used += got;
    }
    data.truncate(used);
    return data;
}

void WriteDataFile(const QString &fileName, const QList<RecordLine> &lines)
{
    const QString target = ResolvedTarget(fileName);
    const bool isNew = !QFileInfo::exists(target);

    // Unbuffered, so every write reaches the file and is checked before
    // commit() is asked: Qt 6.4's commit() reports success over a failed
    // final buffered write (the final-flush size-limit test guards this).
    QSaveFile file(target);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw EFCreateError(fileName);

    // Lines are gathered in one reused 1 MiB buffer and written in large
    // blocks: 1.6-1.9x faster than QSaveFile's own buffered writes at a
    // million cards.
    std::vector<char> buffer(WriteBufferSize);
    size_t used = 0;
    auto write = [&](const char *data, qsizetype size) {
        if (file.write(data, size) != size) {
            file.cancelWriting();
            throw EWriteError();
        }
    };
    auto append = [&](const char *data, size_t size) {
        if (used + size > buffer.size()) {
            write(buffer.data(), qsizetype(used));
            used = 0;
        }
        if (size > buffer.size()) {
            write(data, qsizetype(size));
            return;
        }
        std::memcpy(buffer.data() + used, data, size);
        used += size;
    };
    for (const RecordLine &line : lines) {
        append(line.constData(), size_t(line.size()));
        append("\r\n", 2);
    }
    if (used > 0)
        write(buffer.data(), qsizetype(used));

    if (isNew && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        throw EFCreateError(fileName);
    }
    if (file.error() != QFileDevice::NoError || !file.commit())
        throw EWriteError();
}
