#pragma once

// The locked register: the data file sealed with a passphrase (libsodium).
// The format, byte by byte, is in the README ("Locked register: file
// format"); in short: a 128-byte header (magic, version, Argon2id cost and
// salt, a passphrase check, the secretstream header, a checksum), then the
// content in sealed chunks of DataFileParts::PartSize plain bytes, the last
// one shorter and tagged final.

#include "record/datafile.h"
#include "record/recorderrors.h"
#include "record/recordline.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

// Bytes kept secret (a passphrase, a key): in memory of their own, locked
// out of swap where the system lets it, wiped when freed.
class SecretBytes
{
public:
    SecretBytes() = default;
    // `size` bytes, zeroed.
    explicit SecretBytes(size_t size);
    static SecretBytes CopyOf(QByteArrayView bytes);
    // A typed passphrase's UTF-8 bytes, the conversion's copy wiped.
    static SecretBytes FromText(const QString &text);
    ~SecretBytes();
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    unsigned char *Data() { return m_data; }
    const unsigned char *Data() const { return m_data; }
    size_t Size() const { return m_size; }
    bool IsEmpty() const { return m_size == 0; }

private:
    unsigned char *m_data = nullptr;
    size_t m_size = 0;
};

// Readies libsodium; once, from any thread. Throws std::runtime_error when
// it cannot be readied.
void InitSealing();

// Why a locked register was refused. what() is the text for the user; the
// detail says which check failed, never a secret.
class SealError : public RecordFileError
{
public:
    enum class Kind
    {
        NotSealed,       // not a locked register at all
        WrongPassphrase, // the header is intact, the passphrase does not open it
        Damaged,         // anything else: changed, cut short, lengthened, unknown
        EmptyPassphrase
    };
    explicit SealError(Kind kind, const QString &detail = {});
    Kind GetKind() const { return m_kind; }

private:
    Kind m_kind;
};

// Argon2id's cost, as the header stores it.
struct SealParameters
{
    quint64 opsLimit;
    quint64 memLimit; // bytes

    // 0.45-0.52 s for one derivation on the developers' machine (ops 3,
    // 256 MiB: libsodium's "moderate"); see bench_seal.
    static SealParameters Default() { return {3, quint64(256) << 20}; }
    // Read from a file, a cost outside these is refused before anything is
    // allocated: at most 1 GiB, and at most four times the default's work.
    static constexpr quint64 MinimumOpsLimit = 1;
    static constexpr quint64 MaximumOpsLimit = 12;
    static constexpr quint64 MinimumMemLimit = 8 << 10;
    static constexpr quint64 MaximumMemLimit = quint64(1) << 30;
    static constexpr quint64 MaximumWork = 4 * 3 * (quint64(256) << 20); // ops x bytes
    bool IsWithinBounds() const;
};

// The header of a locked register, read from the start of its bytes.
struct SealHeader
{
    static constexpr qsizetype Size = 128;
    static constexpr quint32 Version = 1;
    static constexpr quint32 Argon2id13 = 1;
    static constexpr qsizetype SaltSize = 16;

    SealParameters parameters;
    std::array<unsigned char, SaltSize> salt;
    QByteArray bytes; // the Size bytes as read

    // Throws SealError: NotSealed without the magic, Damaged when the
    // header is short, fails its checksum, or has an unknown version, key
    // derivation or a cost out of bounds.
    static SealHeader Read(QByteArrayView fileStart);
};

// Whether the bytes begin as a locked register does (the magic); a plain
// register never does.
bool LooksSealed(QByteArrayView bytes);

// The keys of one passphrase and salt: derived once, used for every read
// and save of the register until the passphrase changes.
class SealKeys
{
public:
    // A new random salt: for a new passphrase. Throws SealError
    // (EmptyPassphrase).
    static SealKeys ForNewPassphrase(const SecretBytes &passphrase,
                                     SealParameters parameters = SealParameters::Default());
    // The keys for a file's header. Throws SealError: EmptyPassphrase,
    // WrongPassphrase when the check fails.
    static SealKeys ForHeader(const SealHeader &header, const SecretBytes &passphrase);

    const SealParameters &Parameters() const { return m_parameters; }
    const std::array<unsigned char, SealHeader::SaltSize> &Salt() const { return m_salt; }
    // Whether a header was made with these keys.
    bool Fit(const SealHeader &header) const;
    // CardHistory::KeyOf's shape (32 hex digits), keyed: no card's key can
    // be checked against a guess without the passphrase.
    QByteArray CardKeyOf(const RecordLine &line) const;
    // A register stamp's sum, keyed the same way (RegisterStamp::Key).
    quint64 StampSumOf(quint64 count, quint64 sum) const;

private:
    friend class Sealer;
    friend class Unsealer;
    SealKeys(SealParameters parameters, const std::array<unsigned char, SealHeader::SaltSize> &salt,
             const SecretBytes &passphrase);
    QByteArray Check(QByteArrayView headerStart) const;

    SealParameters m_parameters;
    std::array<unsigned char, SealHeader::SaltSize> m_salt;
    SecretBytes m_contentKey;
    SecretBytes m_checkKey;
    SecretBytes m_cardKey;
};

using SealSink = std::function<void(const char *data, size_t size)>;

// Seals plain bytes given in any pieces: the header first (at once), then
// each chunk as it fills, the last one at Finish(). Every save has a new
// stream header, so keys are reused safely. From the second chunk on, each
// chunk is sealed on a thread of the sealer's own while the next one fills
// and the one before goes to the sink; the sink is always called on the
// caller's thread.
class Sealer
{
public:
    Sealer(const SealKeys &keys, SealSink sink);
    ~Sealer();
    Sealer(const Sealer &) = delete;
    Sealer &operator=(const Sealer &) = delete;

    void Write(const char *data, size_t size);
    void Finish();

    // The size of the sealed file for `plainSize` plain bytes (for
    // DataSaveFile::Open).
    static qint64 SealedSize(qint64 plainSize);

private:
    struct Worker;
    void Hand(unsigned char tag);
    void SealChunk(int buffer, size_t size, unsigned char tag);
    void WaitForWorker();
    void SinkSealed(int buffer);

    SealSink m_sink;
    SecretBytes m_state;
    // One chunk each: one fills while the other is sealed.
    std::array<SecretBytes, 2> m_plain;
    std::array<QByteArray, 2> m_sealed;
    std::array<size_t, 2> m_sealedSize{};
    int m_filling = 0;
    size_t m_filled = 0;
    QByteArray m_header; // the first chunk's additional data, until it is pushed
    bool m_finished = false;
    std::unique_ptr<Worker> m_worker; // once a second chunk is under way
};

QByteArray Seal(const SealKeys &keys, QByteArrayView plain);

// Takes a locked register part by part (as ReadFinalDataFileInParts hands
// it) and hands the plain content on to `plain`, also part by part, each
// part PartSize bytes but the last. What `plain` took counts only once
// Finish() returns: truncation is found only at the end.
class Unsealer : public DataFileParts
{
public:
    Unsealer(const SealKeys &keys, DataFileParts &plain);
    ~Unsealer() override;
    void Restart() override;
    bool Take(QByteArrayView part) override;
    bool TakesLockedBytes() const override { return true; }
    // Once the whole file is taken: throws SealError unless it was a whole,
    // unchanged register sealed with these keys (WrongPassphrase: sealed
    // with other keys; Damaged; NotSealed). False when `plain` ended the
    // read at the last chunk, which only Finish opens.
    [[nodiscard]] bool Finish();

private:
    bool Consume(QByteArrayView bytes);
    bool OpenChunk(const unsigned char *sealed, size_t size);
    void Fail(SealError::Kind kind, const QString &detail);

    const SealKeys &m_keys;
    DataFileParts &m_plain;
    SecretBytes m_state;
    SecretBytes m_opened; // one chunk's plain bytes
    QByteArray m_pending; // bytes of a header or a chunk not yet whole
    QByteArray m_header;
    bool m_headerRead = false;
    bool m_finalSeen = false;
    qsizetype m_chunks = 0;
    std::optional<SealError> m_error;
};

// The plain content of a whole locked register. Throws as Unsealer.
QByteArray Unseal(const SealKeys &keys, QByteArrayView sealed);

// The register sealed again with other keys (a change of passphrase),
// without holding its whole plain content. Throws as Unsealer.
QByteArray Reseal(const SealKeys &from, const SealKeys &to, QByteArrayView sealed);
