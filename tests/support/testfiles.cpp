/*
 * Supplies tests with fixture files, expected bytes and processes in a prepared state. Expected
 * contents are built in memory in the same byte form the fixtures use, so tests can compare whole
 * files. Process-wide settings are changed by an object that puts them back when it goes out of
 * scope, or are left to a child process.
 */
#include "testfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <csignal>
#include <unistd.h>

QByteArray ReadFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void WriteFixture(const QString &path, const QByteArray &bytes)
{
    // Opening a link for writing would write through to its target, so the name itself is freed
    // first.
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write the fixture %s", qPrintable(path));
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    if (getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
        qFatal("getrlimit failed");
    // Ignored before the limit drops, so no write in between can meet the signal's default action,
    // which ends the process.
    m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = m_saved;
    // Just the soft limit drops: a process without privileges may raise it again up to the hard
    // limit, which the destructor relies on.
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        qFatal("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_savedHandler);
}

QString RunSelfAsChild(QStringList wrapper, const QStringList &environment, QString *errors)
{
    QProcess child;
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    // Splits at the first '=', so "A=b=c" sets A to "b=c".
    for (const QString &setting : environment)
        childEnvironment.insert(setting.section('=', 0, 0), setting.section('=', 1));
    child.setProcessEnvironment(childEnvironment);
    wrapper.append(QCoreApplication::applicationFilePath());
    child.start(wrapper.takeFirst(), wrapper);
    if (!child.waitForFinished(60'000))
        return "<child did not finish>";
    if (errors)
        *errors = QString::fromUtf8(child.readAllStandardError()).trimmed();
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed() +
           (child.exitStatus() == QProcess::CrashExit ? " <killed>" : "");
}

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

QByteArray AclAttribute(std::initializer_list<AclEntry> entries)
{
    QByteArray acl;
    auto put = [&acl](quint32 value, int bytes) {
        // Lowest byte first: 0x10 in two bytes becomes 10 00.
        for (int i = 0; i < bytes; ++i)
            acl.append(char((value >> (8 * i)) & 0xff));
    };
    put(2, 4); // version
    for (const AclEntry &entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return acl;
}

QByteArray DataFileOf(const QList<QByteArray> &lines)
{
    QByteArray bytes;
    for (const QByteArray &line : lines)
        bytes += line + "\r\n";
    return bytes;
}

QList<QByteArray> CodesOf(const QList<QByteArray> &lines)
{
    QList<QByteArray> codes;
    // "a,1,2" adds "1" and "2"; a line with just a phone number adds nothing.
    for (const QByteArray &line : lines)
        codes += line.split(',').mid(1);
    return codes;
}
