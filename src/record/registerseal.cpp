/*
 * Holds the seal keys of the run's one locked register, with its folder and suffix, and turns file
 * bytes into plain register bytes with such keys. Setting stores folder, suffix and keys together
 * under one mutex; a lookup matches a file name against them and hands out a shared pointer, so
 * keys already taken outlive a later forgetting. Bytes read whole go through OpenedRegisterBytes;
 * bytes read in parts go through RegisterOpener, which chooses plain or unsealing at the first
 * part and must be finished before its result counts.
 */
#include "record/registerseal.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>

#include <atomic>

namespace {

// The locked register in use: its folder by identity (a folder that cannot
// be looked at: its absolute path) and its name's suffix.
struct KeyedFolder
{
    dev_t device = 0;
    ino_t inode = 0;
    QString path;

    static KeyedFolder Of(const QString &fileName)
    {
        const QFileInfo file(fileName);
        KeyedFolder of;
        struct stat folder;
        // Device and inode match however the path is spelled. When stat fails they stay 0, and the
        // path alone tells such folders apart.
        if (::stat(QFile::encodeName(file.path()).constData(), &folder) == 0) {
            of.device = folder.st_dev;
            of.inode = folder.st_ino;
        } else {
            of.path = file.absolutePath();
        }
        return of;
    }
    bool operator==(const KeyedFolder &other) const = default;
};

QMutex mutex;
std::atomic<bool> anyKeys = false; // a plain run asks without taking the mutex
KeyedFolder keyedFolder;
QString keyedSuffix;
std::shared_ptr<const SealKeys> keyed;

QString SuffixOf(const QString &fileName)
{
    const QString name = QFileInfo(fileName).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // "cards.v2.txt" gives ".txt"; "cards" and ".cards" give an empty suffix, which RegisterKeysOf
    // matches to no file.
    return dot > 0 ? name.mid(dot) : QString();
}

[[noreturn]] void RefuseWithoutKeys(QByteArrayView fileStart)
{
    SealHeader::Read(fileStart); // throws when damaged
    throw SealError(SealError::Kind::WrongPassphrase, QStringLiteral("no passphrase given"));
}

} // namespace

void SetRegisterKeys(const QString &fileName, std::shared_ptr<const SealKeys> keys)
{
    if (!keys)
        return ForgetRegisterKeys(fileName);
    // Looked up before locking, so a slow file system does not hold up readers waiting for the
    // mutex.
    KeyedFolder folder = KeyedFolder::Of(fileName);
    const QMutexLocker lock(&mutex);
    keyedFolder = std::move(folder);
    keyedSuffix = SuffixOf(fileName);
    keyed = std::move(keys);
    anyKeys = true;
}

void ForgetRegisterKeys(const QString &)
{
    const QMutexLocker lock(&mutex);
    keyed.reset();
    anyKeys = false;
}

std::shared_ptr<const SealKeys> RegisterKeysOf(const QString &fileName)
{
    if (!anyKeys)
        return nullptr;
    QString suffix;
    {
        const QMutexLocker lock(&mutex);
        if (!keyed)
            return nullptr; // a plain run looks at no folder
        suffix = keyedSuffix;
    }
    if (suffix.isEmpty() || !fileName.endsWith(suffix))
        return nullptr;
    // The folder is looked up with the mutex released, hence the second lock. Keys forgotten in
    // between come back as null.
    const KeyedFolder folder = KeyedFolder::Of(fileName);
    const QMutexLocker lock(&mutex);
    return folder == keyedFolder ? keyed : nullptr;
}

std::shared_ptr<const SealKeys> LockedRegisterKeys()
{
    if (!anyKeys)
        return nullptr;
    const QMutexLocker lock(&mutex);
    return keyed;
}

QByteArray OpenedRegisterBytes(QByteArray bytes, const SealKeys *keys)
{
    if (!LooksSealed(bytes)) {
        if (keys)
            throw SealError(SealError::Kind::NotSealed, QStringLiteral("not a locked register"));
        return bytes;
    }
    if (!keys)
        RefuseWithoutKeys(bytes);
    return Unseal(*keys, bytes);
}

RegisterOpener::RegisterOpener(const SealKeys *keys, DataFileParts &plain)
    : m_keys(keys), m_plain(plain)
{
}

void RegisterOpener::Restart()
{
    m_started = false;
    m_unsealer.reset();
    m_plain.Restart();
}

bool RegisterOpener::Take(QByteArrayView part)
{
    // The first part holds the whole magic, unless the file is shorter.
    if (!m_started) {
        m_started = true;
        if (LooksSealed(part)) {
            if (!m_keys)
                RefuseWithoutKeys(part);
            m_unsealer.emplace(*m_keys, m_plain);
        } else if (m_keys) {
            throw SealError(SealError::Kind::NotSealed, QStringLiteral("not a locked register"));
        }
    }
    return m_unsealer ? m_unsealer->Take(part) : m_plain.Take(part);
}

bool RegisterOpener::Finish()
{
    if (m_unsealer)
        return m_unsealer->Finish();
    // Keys without an unsealer mean that no part came: Take would have made one or thrown.
    if (m_keys) // empty
        throw SealError(SealError::Kind::NotSealed, QStringLiteral("not a locked register"));
    return true;
}
