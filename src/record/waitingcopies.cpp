#include "record/waitingcopies.h"

#include "record/localstate.h"
#include "record/posixfile.h"

#include <QDir>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr QByteArrayView Header = "chipnote waiting copies 1";
constexpr qint64 MaximumStateSize = 64 << 20;

QString StatePath(const QString &registerFileName)
{
    return LocalStatePath(registerFileName, QStringLiteral("waiting"), QStringLiteral(".state"));
}

bool IsKey(QByteArrayView key)
{
    return key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void Said(const QString &path, const QString &why)
{
    std::fprintf(stderr, "chipnote: waiting conflict copies not kept in \"%s\": %s\n",
                 qPrintable(path), qPrintable(why));
}

} // namespace

WaitingCopiesState ReadWaitingCopiesState(const QString &registerFileName)
{
    WaitingCopiesState state;
    const QString path = StatePath(registerFileName);
    if (!IsOwnStateFile(path, MaximumStateSize))
        return state;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return state;
    const QByteArray bytes = file.read(MaximumStateSize);
    for (const QByteArray &line : bytes.split('\n')) {
        // "w <copy key> <time>", "p <card key>" or "b <version key>"
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields[0] == "w" && IsKey(fields[1])) {
            bool number = false;
            const qint64 time = fields[2].toLongLong(&number);
            if (number && time >= 0)
                state.seenSince.insert(fields[1], time);
        } else if (fields.size() == 2 && fields[0] == "p" && IsKey(fields[1])) {
            state.provisionalKeys.insert(fields[1]);
        } else if (fields.size() == 2 && fields[0] == "b" && IsKey(fields[1])) {
            state.dependsOn = fields[1];
        }
    }
    return state;
}

bool WriteWaitingCopiesState(const QString &registerFileName, const WaitingCopiesState &state)
{
    const QString path = StatePath(registerFileName);
    if (path.isEmpty())
        return false;
    if (state.IsEmpty()) {
        if (::unlink(Native(path).constData()) == 0 || errno == ENOENT)
            return true;
        Said(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!MakeLocalStateDirectory()) {
        Said(path, QStringLiteral("its folder cannot be made"));
        return false;
    }
    QByteArray bytes = Header.toByteArray() + '\n';
    for (auto it = state.seenSince.cbegin(); it != state.seenSince.cend(); ++it)
        bytes += "w " + it.key() + ' ' + QByteArray::number(it.value()) + '\n';
    for (const QByteArray &key : state.provisionalKeys)
        bytes += "p " + key + '\n';
    if (!state.dependsOn.isEmpty())
        bytes += "b " + state.dependsOn + '\n';
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        Said(path, file.errorString());
        return false;
    }
    return true;
}
