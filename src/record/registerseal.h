#pragma once

#include "record/datafile.h"
#include "record/sealing.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// The keys of the locked register in use (one a run): reads of its file
// and of the files beside it named with its suffix (its conflict copies,
// ".locked") through ReadDataFile, ReadFinalDataFile and
// ReadFinalDataFileInParts unseal them and refuse a file that is not
// sealed; WriteDataFile seals them. Any other file is read and saved plain,
// as always. The folder is told by its identity, so the path through a
// held folder (HeldDirectory) finds the keys set for the path the user
// gave. Thread-safe: a read takes the keys as they are when it begins.
void SetRegisterKeys(const QString &fileName, std::shared_ptr<const SealKeys> keys);
void ForgetRegisterKeys(const QString &fileName);
// Nothing when the file is read and saved plain.
std::shared_ptr<const SealKeys> RegisterKeysOf(const QString &fileName);
// The keys set, whatever the file: the cards' hashes beside the locked
// register are keyed with them (CardHistory::KeyOf, RegisterStamp::Key).
std::shared_ptr<const SealKeys> LockedRegisterKeys();

// A file's bytes as the register's lines: a plain file as it is, a locked
// one unsealed. Throws SealError for a locked file without keys
// (WrongPassphrase, or Damaged when its header is), one the keys do not
// open (see Unsealer::Finish), and with keys one that is not sealed
// (NotSealed).
QByteArray OpenedRegisterBytes(QByteArray bytes, const SealKeys *keys);

// Hands a file read in parts on to `plain`, unsealed when it is locked.
// A locked file without keys is refused at its first part, as
// OpenedRegisterBytes refuses it.
class RegisterOpener : public DataFileParts
{
public:
    RegisterOpener(const SealKeys *keys, DataFileParts &plain);
    void Restart() override;
    bool Take(QByteArrayView part) override;
    // Whether the file is to be unsealed: it is, or its name is keyed.
    bool Sealed() const { return m_keys || m_unsealer.has_value(); }
    // Once the whole file is taken: throws as Unsealer::Finish for a locked
    // file; false when `plain` ended the read there.
    [[nodiscard]] bool Finish();

private:
    const SealKeys *m_keys;
    DataFileParts &m_plain;
    bool m_started = false;
    std::optional<Unsealer> m_unsealer;
};
