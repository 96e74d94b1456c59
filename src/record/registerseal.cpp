#include "record/registerseal.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>
#include <vector>

namespace {

// A file's folder by identity, and its name there; a folder that cannot be
// looked at is its absolute path.
struct RegisterName
{
    dev_t device = 0;
    ino_t inode = 0;
    QString name;

    static RegisterName Of(const QString &fileName)
    {
        const QFileInfo file(fileName);
        RegisterName of;
        struct stat folder;
        if (::stat(QFile::encodeName(file.path()).constData(), &folder) == 0) {
            of.device = folder.st_dev;
            of.inode = folder.st_ino;
            of.name = file.fileName();
        } else {
            of.name = file.absoluteFilePath();
        }
        return of;
    }
    bool operator==(const RegisterName &other) const = default;
};

struct KeyedRegister
{
    RegisterName name;
    std::shared_ptr<const SealKeys> keys;
};

QMutex mutex;
std::vector<KeyedRegister> keyed; // few: one register a run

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
    const RegisterName name = RegisterName::Of(fileName);
    const QMutexLocker lock(&mutex);
    for (KeyedRegister &known : keyed) {
        if (known.name == name) {
            known.keys = std::move(keys);
            return;
        }
    }
    keyed.push_back({name, std::move(keys)});
}

void ForgetRegisterKeys(const QString &fileName)
{
    const RegisterName name = RegisterName::Of(fileName);
    const QMutexLocker lock(&mutex);
    std::erase_if(keyed, [&](const KeyedRegister &known) { return known.name == name; });
}

std::shared_ptr<const SealKeys> RegisterKeysOf(const QString &fileName)
{
    {
        const QMutexLocker lock(&mutex);
        if (keyed.empty())
            return nullptr; // a plain run looks at no folder
    }
    const RegisterName name = RegisterName::Of(fileName);
    const QMutexLocker lock(&mutex);
    for (const KeyedRegister &known : keyed) {
        if (known.name == name)
            return known.keys;
    }
    return nullptr;
}

QByteArray OpenedRegisterBytes(QByteArray bytes, const SealKeys *keys)
{
    if (!LooksSealed(bytes))
        return bytes;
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
        }
    }
    return m_unsealer ? m_unsealer->Take(part) : m_plain.Take(part);
}

void RegisterOpener::Finish()
{
    if (m_unsealer)
        m_unsealer->Finish();
}
