/*
 * Seals a register into a header and a chain of encrypted chunks, and opens it again, using
 * libsodium. SealKeys derives its keys from a passphrase and the header's salt and cost limits;
 * the header's keyed check then tells whether a passphrase fits before a chunk is opened. Sealer
 * fills one chunk while a worker thread seals the other, and passes the results to its sink in
 * order. Unsealer reverses this for input cut at arbitrary places, holding back errors until
 * Finish, so its output counts only once Finish has returned. Secrets live in SecretBytes, which
 * wipes them when freed.
 */
#include "record/sealing.h"

#include <QtEndian>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <sodium.h>
#include <stdexcept>
#include <thread>

namespace {

using State = crypto_secretstream_xchacha20poly1305_state;

constexpr char Magic[] = "CHIPNOTE LOCKED"; // and its NUL: 16 bytes
constexpr qsizetype MagicSize = sizeof Magic;
static_assert(MagicSize == 16);

// Offsets in the header.
constexpr qsizetype VersionAt = 16;
constexpr qsizetype KdfAt = 20;
constexpr qsizetype OpsLimitAt = 24;
constexpr qsizetype MemLimitAt = 32;
constexpr qsizetype SaltAt = 40;
constexpr qsizetype CheckAt = 56;
constexpr qsizetype CheckSize = 32;
constexpr qsizetype StreamHeaderAt = 88;
constexpr qsizetype ChecksumAt = 112;
constexpr qsizetype ChecksumSize = 16;
static_assert(SaltAt + SealHeader::SaltSize == CheckAt);
static_assert(CheckAt + CheckSize == StreamHeaderAt);
static_assert(StreamHeaderAt + crypto_secretstream_xchacha20poly1305_HEADERBYTES == ChecksumAt);
static_assert(ChecksumAt + ChecksumSize == SealHeader::Size);

// The stream state, in whole 16-byte blocks: sodium_malloc places an
// allocation's end at a page's end, so its start is as aligned as its size.
constexpr size_t StateSize = (sizeof(State) + 15) / 16 * 16;

constexpr size_t KeySize = 32;
static_assert(KeySize == crypto_kdf_KEYBYTES);
static_assert(KeySize == crypto_secretstream_xchacha20poly1305_KEYBYTES);
constexpr char SubKeyContext[crypto_kdf_CONTEXTBYTES + 1] = "Chipnote";
// These numbers and the context select the derived keys, so changing either makes files already
// sealed impossible to open.
enum SubKey : quint64
{
    ContentKey = 1,
    CheckKey = 2,
    CardKey = 3
};
constexpr size_t CardKeySize = 16;

constexpr size_t ChunkSize = DataFileParts::PartSize;
constexpr size_t SealedChunkSize = ChunkSize + crypto_secretstream_xchacha20poly1305_ABYTES;
constexpr unsigned char MessageTag = crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
constexpr unsigned char FinalTag = crypto_secretstream_xchacha20poly1305_TAG_FINAL;

const unsigned char *Bytes(QByteArrayView bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.data());
}

// Needs no key, so a damaged header can be told from a wrong passphrase before the costly key
// derivation runs.
QByteArray Checksum(QByteArrayView headerStart)
{
    QByteArray sum(ChecksumSize, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(sum.data()), ChecksumSize,
                       Bytes(headerStart), headerStart.size(), nullptr, 0);
    return sum;
}

// Sizes are compared first because sodium_memcmp reads the same length from both; its time does
// not depend on where the bytes differ.
bool SameBytes(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

QString UserText(SealError::Kind kind)
{
    switch (kind) {
    case SealError::Kind::NotSealed:
        return QStringLiteral("The data file is not a locked register");
    case SealError::Kind::WrongPassphrase:
        return QStringLiteral("Wrong passphrase");
    case SealError::Kind::Damaged:
        return QStringLiteral("The locked data file is damaged");
    case SealError::Kind::EmptyPassphrase:
        break;
    }
    return QStringLiteral("The passphrase is empty");
}

// A DataFileParts that seals what it takes.
class SealedOn : public DataFileParts
{
public:
    explicit SealedOn(Sealer &sealer) : m_sealer(sealer) {}
    void Restart() override { throw std::logic_error("a resealed register is read once"); }
    bool Take(QByteArrayView part) override
    {
        m_sealer.Write(part.data(), size_t(part.size()));
        return true;
    }

private:
    Sealer &m_sealer;
};

} // namespace

SecretBytes::SecretBytes(size_t size)
{
    // sodium_malloc needs an initialised library. A size of 0 allocates nothing and leaves the
    // data pointer as it was declared.
    InitSealing();
    if (size == 0)
        return;
    m_data = static_cast<unsigned char *>(sodium_malloc(size));
    if (!m_data)
        throw std::bad_alloc();
    m_size = size;
    // sodium_malloc hands out memory filled with a junk pattern, not zeros.
    sodium_memzero(m_data, size);
}

SecretBytes SecretBytes::CopyOf(QByteArrayView bytes)
{
    SecretBytes copy(size_t(bytes.size()));
    if (!bytes.isEmpty())
        std::memcpy(copy.m_data, bytes.data(), size_t(bytes.size()));
    return copy;
}

SecretBytes SecretBytes::FromText(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    SecretBytes copy = CopyOf(utf8);
    // The temporary UTF-8 copy lies in ordinary memory, so it is wiped here; the caller's QString
    // is left as it is.
    sodium_memzero(utf8.data(), size_t(utf8.size()));
    return copy;
}

SecretBytes::~SecretBytes()
{
    sodium_free(m_data);
}

// The source is left with null and size 0, so its destructor frees nothing and the memory has one
// owner.
SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        sodium_free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void InitSealing()
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The result is kept: after a failure each later call throws too.
    static const bool ready = sodium_init() >= 0; // thread-safe once
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
}

SealError::SealError(Kind kind, const QString &detail)
    : RecordFileError(UserText(kind), detail), m_kind(kind)
{
}

// The product is reached only when both limits are in range by themselves. It bounds the combined
// cost, so two limits that each pass can still be refused together.
bool SealParameters::IsWithinBounds() const
{
    return opsLimit >= MinimumOpsLimit && opsLimit <= MaximumOpsLimit &&
           memLimit >= MinimumMemLimit && memLimit <= MaximumMemLimit &&
           opsLimit * memLimit <= MaximumWork;
}

bool LooksSealed(QByteArrayView bytes)
{
    return bytes.size() >= MagicSize && std::memcmp(bytes.data(), Magic, MagicSize) == 0;
}

SealHeader SealHeader::Read(QByteArrayView fileStart)
{
    using Kind = SealError::Kind;
    if (!LooksSealed(fileStart)) {
        // A file holding just the start of the magic, such as the 5 bytes "CHIPN", counts as a
        // locked file cut short. An empty file, or a short one with other bytes, is NotSealed.
        const bool cutInMagic = !fileStart.isEmpty() && fileStart.size() < MagicSize &&
                                std::memcmp(fileStart.data(), Magic, fileStart.size()) == 0;
        if (cutInMagic)
            throw SealError(Kind::Damaged, QStringLiteral("cut short in the header"));
        throw SealError(Kind::NotSealed);
    }
    if (fileStart.size() < Size)
        throw SealError(Kind::Damaged, QStringLiteral("cut short in the header"));
    const QByteArrayView header = fileStart.first(Size);
    // Checked before the fields are read, so a flipped bit in the version or the limits is told as
    // damage to the header and not as an unknown format.
    if (!SameBytes(Checksum(header.first(ChecksumAt)), header.sliced(ChecksumAt)))
        throw SealError(Kind::Damaged, QStringLiteral("header checksum does not match"));
    const unsigned char *at = Bytes(header);
    const quint32 version = qFromLittleEndian<quint32>(at + VersionAt);
    if (version != Version)
        throw SealError(Kind::Damaged,
                        QStringLiteral("format version %1 is not known").arg(version));
    if (qFromLittleEndian<quint32>(at + KdfAt) != Argon2id13)
        throw SealError(Kind::Damaged, QStringLiteral("key derivation is not known"));
    SealHeader read;
    read.parameters = {qFromLittleEndian<quint64>(at + OpsLimitAt),
                       qFromLittleEndian<quint64>(at + MemLimitAt)};
    // The limits come from the file and set the time and memory the derivation takes, so they are
    // refused here before a SealKeys is made from them.
    if (!read.parameters.IsWithinBounds())
        throw SealError(Kind::Damaged, QStringLiteral("key derivation cost out of bounds"));
    std::memcpy(read.salt.data(), at + SaltAt, SaltSize);
    // The exact bytes are kept because Fit computes the check over them and the first chunk is
    // authenticated together with them.
    read.bytes = header.toByteArray();
    return read;
}

// Runs the slow passphrase hash once to get a master key, then derives three separate keys from
// it: for the content, for the header check and for cards. The master is wiped when it goes out of
// scope; the passphrase is not kept. The same passphrase, salt and limits give the same keys,
// which is how a file is opened again.
SealKeys::SealKeys(SealParameters parameters,
                   const std::array<unsigned char, SealHeader::SaltSize> &salt,
                   const SecretBytes &passphrase)
    : m_parameters(parameters), m_salt(salt), m_contentKey(KeySize), m_checkKey(KeySize),
      m_cardKey(KeySize)
{
    if (passphrase.IsEmpty())
        throw SealError(SealError::Kind::EmptyPassphrase);
    if (!parameters.IsWithinBounds())
        throw SealError(SealError::Kind::Damaged,
                        QStringLiteral("key derivation cost out of bounds"));
    SecretBytes master(KeySize);
    if (crypto_pwhash(master.Data(), KeySize, reinterpret_cast<const char *>(passphrase.Data()),
                      passphrase.Size(), salt.data(), parameters.opsLimit,
                      size_t(parameters.memLimit), crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::bad_alloc(); // the only way it fails within the bounds
    crypto_kdf_derive_from_key(m_contentKey.Data(), KeySize, ContentKey, SubKeyContext,
                               master.Data());
    crypto_kdf_derive_from_key(m_checkKey.Data(), KeySize, CheckKey, SubKeyContext, master.Data());
    crypto_kdf_derive_from_key(m_cardKey.Data(), KeySize, CardKey, SubKeyContext, master.Data());
}

SealKeys SealKeys::ForNewPassphrase(const SecretBytes &passphrase, SealParameters parameters)
{
    // Needed before randombytes_buf, which runs ahead of the first SecretBytes made here. The
    // fresh salt gives new keys even for a passphrase used before.
    InitSealing();
    std::array<unsigned char, SealHeader::SaltSize> salt;
    randombytes_buf(salt.data(), salt.size());
    return SealKeys(parameters, salt, passphrase);
}

SealKeys SealKeys::ForHeader(const SealHeader &header, const SecretBytes &passphrase)
{
    SealKeys keys(header.parameters, header.salt, passphrase);
    if (!keys.Fit(header))
        throw SealError(SealError::Kind::WrongPassphrase);
    return keys;
}

// Compares limits and salt first, then the keyed check over the first 56 header bytes. No
// passphrase hashing is needed, so asking whether keys already derived open another file is cheap.
bool SealKeys::Fit(const SealHeader &header) const
{
    return header.parameters.opsLimit == m_parameters.opsLimit &&
           header.parameters.memLimit == m_parameters.memLimit && header.salt == m_salt &&
           SameBytes(Check(QByteArrayView(header.bytes).first(CheckAt)),
                     QByteArrayView(header.bytes).sliced(CheckAt, CheckSize));
}

QByteArray SealKeys::Check(QByteArrayView headerStart) const
{
    QByteArray check(CheckSize, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(check.data()), CheckSize,
                       Bytes(headerStart), headerStart.size(), m_checkKey.Data(), KeySize);
    return check;
}

QByteArray SealKeys::CardKeyOf(const RecordLine &line) const
{
    unsigned char key[CardKeySize];
    crypto_generichash(key, CardKeySize, Bytes(line), line.size(), m_cardKey.Data(), KeySize);
    // 16 bytes written as 32 hex digits. Equal lines give equal keys under the same SealKeys, and
    // different ones under another passphrase or salt.
    return QByteArray(reinterpret_cast<const char *>(key), CardKeySize).toHex();
}

quint64 SealKeys::StampSumOf(quint64 count, quint64 sum) const
{
    // Count and sum take fixed 8-byte places in little-endian order, so the result is the same on
    // every machine.
    unsigned char in[16];
    qToLittleEndian(count, in);
    qToLittleEndian(sum, in + 8);
    unsigned char out[8]; // another length than CardKeyOf's: another hash
    crypto_generichash(out, sizeof out, in, sizeof in, m_cardKey.Data(), KeySize);
    return qFromLittleEndian<quint64>(out);
}

// What the filling thread and the sealing thread share. Buffer, size and tag are written under the
// mutex before busy is set, and stay unchanged until the worker clears it. One condition variable
// serves both directions, so each side waits with its own predicate.
struct Sealer::Worker
{
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false; // a chunk is handed over and not yet sealed
    bool stop = false;
    int buffer = 0;
    size_t size = 0;
    unsigned char tag = 0;
    std::thread thread;
};

// Builds the header in the order its parts depend on each other and sends it to the sink before
// returning, so the sink must be ready by then. The second pair of buffers is left empty until a
// second chunk is needed.
Sealer::Sealer(const SealKeys &keys, SealSink sink)
    : m_sink(std::move(sink)), m_state(StateSize), m_plain{SecretBytes(ChunkSize), SecretBytes()}
{
    m_header.resize(SealHeader::Size);
    unsigned char *at = reinterpret_cast<unsigned char *>(m_header.data());
    std::memcpy(at, Magic, MagicSize);
    qToLittleEndian<quint32>(SealHeader::Version, at + VersionAt);
    qToLittleEndian<quint32>(SealHeader::Argon2id13, at + KdfAt);
    qToLittleEndian<quint64>(keys.m_parameters.opsLimit, at + OpsLimitAt);
    qToLittleEndian<quint64>(keys.m_parameters.memLimit, at + MemLimitAt);
    std::memcpy(at + SaltAt, keys.m_salt.data(), SealHeader::SaltSize);
    // Covers bytes 0 to 55, so magic, version, limits and salt must already be in place.
    const QByteArray check = keys.Check(QByteArrayView(m_header).first(CheckAt));
    std::memcpy(at + CheckAt, check.constData(), CheckSize);
    crypto_secretstream_xchacha20poly1305_init_push(reinterpret_cast<State *>(m_state.Data()),
                                                    at + StreamHeaderAt, keys.m_contentKey.Data());
    // Comes last: it covers the first 112 bytes, including the stream header that init_push has
    // just written.
    const QByteArray sum = Checksum(QByteArrayView(m_header).first(ChecksumAt));
    std::memcpy(at + ChecksumAt, sum.constData(), ChecksumSize);
    m_sealed[0].resize(qsizetype(SealedChunkSize));
    m_sink(m_header.constData(), size_t(m_header.size()));
}

// A chunk already handed over is still sealed before the worker sees stop with busy false and
// returns. The join must come before the buffers and the stream state go, as the worker uses them.
// Nothing is sent to the sink here, so a Sealer dropped before Finish leaves its output without a
// final chunk.
Sealer::~Sealer()
{
    if (!m_worker)
        return;
    {
        const std::lock_guard lock(m_worker->mutex);
        m_worker->stop = true;
    }
    m_worker->changed.notify_all();
    m_worker->thread.join();
}

void Sealer::Write(const char *data, size_t size)
{
    while (size > 0) {
        // A full chunk is handed over only when more bytes follow, because the last one must carry
        // the final tag. Plain data of exactly ChunkSize bytes thus stays in the buffer until
        // Finish and makes one chunk, with no empty one after it.
        if (m_filled == ChunkSize)
            Hand(MessageTag);
        const size_t taken = std::min(size, ChunkSize - m_filled);
        std::memcpy(m_plain[m_filling].Data() + m_filled, data, taken);
        m_filled += taken;
        data += taken;
        size -= taken;
    }
}

void Sealer::Finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (!m_worker) { // a register of one chunk: no thread
        SealChunk(m_filling, m_filled, FinalTag);
        return SinkSealed(m_filling);
    }
    Hand(FinalTag);
    WaitForWorker();
    // Hand has switched m_filling to the other buffer, so the final chunk is the one at the other
    // index.
    SinkSealed(m_filling ^ 1);
}

// The chunk filled goes to the worker (started for the first one), and the
// one it sealed before to the sink meanwhile.
void Sealer::Hand(unsigned char tag)
{
    const bool first = !m_worker;
    if (first) {
        m_worker = std::make_unique<Worker>();
        m_plain[1] = SecretBytes(ChunkSize);
        m_sealed[1].resize(qsizetype(SealedChunkSize));
        // The thread keeps this and a reference to the Worker, so both must stay at their
        // addresses until the destructor has joined it.
        m_worker->thread = std::thread([this, &worker = *m_worker] {
            std::unique_lock lock(worker.mutex);
            for (;;) {
                worker.changed.wait(lock, [&] { return worker.busy || worker.stop; });
                if (!worker.busy)
                    return;
                lock.unlock();
                SealChunk(worker.buffer, worker.size, worker.tag);
                lock.lock();
                worker.busy = false;
                worker.changed.notify_all();
            }
        });
    } else {
        // The worker must be idle before its fields are set again: chunks share one stream state
        // and have to be sealed one after another.
        WaitForWorker();
    }
    {
        const std::lock_guard lock(m_worker->mutex);
        m_worker->buffer = m_filling;
        m_worker->size = m_filled;
        m_worker->tag = tag;
        m_worker->busy = true;
    }
    m_worker->changed.notify_all();
    // The buffer switched to was sealed by the previous call. Its plain half is free to fill, and
    // its sealed half goes to the sink before a later Hand can overwrite it.
    m_filling ^= 1;
    m_filled = 0;
    if (!first)
        SinkSealed(m_filling); // the chunk before, while this one is sealed
}

// Seeing busy false under the mutex also makes the worker's writes to the sealed buffer and its
// size visible to this thread.
void Sealer::WaitForWorker()
{
    std::unique_lock lock(m_worker->mutex);
    m_worker->changed.wait(lock, [&] { return !m_worker->busy; });
}

// Seals the plain chunk into the sealed buffer of the same index.
void Sealer::SealChunk(int buffer, size_t size, unsigned char tag)
{
    unsigned long long sealedSize = 0;
    // The header goes in as additional data of the first chunk, which ties the content to it: a
    // header changed later makes that chunk fail to open. Later chunks pass an empty one.
    crypto_secretstream_xchacha20poly1305_push(
        reinterpret_cast<State *>(m_state.Data()),
        reinterpret_cast<unsigned char *>(m_sealed[buffer].data()), &sealedSize,
        m_plain[buffer].Data(), size, Bytes(m_header), size_t(m_header.size()), tag);
    m_header.clear(); // the first chunk's only
    // The buffer is overwritten by the next chunk and wiped when freed.
    m_sealedSize[buffer] = size_t(sealedSize);
}

void Sealer::SinkSealed(int buffer)
{
    m_sink(m_sealed[buffer].constData(), m_sealedSize[buffer]);
}

qint64 Sealer::SealedSize(qint64 plainSize)
{
    // Rounds up, with at least one chunk, as an empty register still gets a final one. 0 plain
    // bytes give the 128-byte header plus 17 bytes of chunk overhead, 145; ChunkSize + 1 bytes
    // make two chunks and 34 bytes of overhead.
    const qint64 chunks =
        std::max<qint64>(1, (plainSize + qint64(ChunkSize) - 1) / qint64(ChunkSize));
    return SealHeader::Size + plainSize +
           chunks * qint64(crypto_secretstream_xchacha20poly1305_ABYTES);
}

QByteArray Seal(const SealKeys &keys, QByteArrayView plain)
{
    QByteArray sealed;
    // The size is exact, so the result is not moved while it grows.
    sealed.reserve(Sealer::SealedSize(plain.size()));
    Sealer sealer(
        keys, [&sealed](const char *data, size_t size) { sealed.append(data, qsizetype(size)); });
    sealer.Write(plain.data(), size_t(plain.size()));
    sealer.Finish();
    return sealed;
}

Unsealer::Unsealer(const SealKeys &keys, DataFileParts &plain)
    : m_keys(keys), m_plain(plain), m_state(StateSize), m_opened(ChunkSize)
{
}

Unsealer::~Unsealer() = default;

// The stream state needs no reset: Consume initialises it anew once the next header has been read.
void Unsealer::Restart()
{
    m_pending.clear();
    m_header.clear();
    m_headerRead = false;
    m_finalSeen = false;
    m_chunks = 0;
    m_error.reset();
    m_plain.Restart();
}

bool Unsealer::Take(QByteArrayView part)
{
    // Damage is told at Finish(): a file still being written is read again.
    return m_error.has_value() || Consume(part);
}

// Cuts the input into header and chunks, whatever the size of the parts. False means that the
// receiver wants no more; an error is kept in m_error and answered with true.
bool Unsealer::Consume(QByteArrayView bytes)
{
    if (!m_headerRead) {
        // With parts of 100 and 50 bytes, the first waits in m_pending; the second adds 28 to
        // complete the 128-byte header, and its other 22 bytes start the first chunk.
        const qsizetype taken = std::min(bytes.size(), SealHeader::Size - m_pending.size());
        m_pending.append(bytes.first(taken));
        bytes = bytes.sliced(taken);
        if (m_pending.size() < SealHeader::Size)
            return true;
        try {
            const SealHeader header = SealHeader::Read(m_pending);
            if (!m_keys.Fit(header))
                throw SealError(SealError::Kind::WrongPassphrase,
                                QStringLiteral("sealed with another passphrase"));
            m_header = header.bytes;
        } catch (const SealError &error) {
            m_error = error;
            return true;
        }
        crypto_secretstream_xchacha20poly1305_init_pull(reinterpret_cast<State *>(m_state.Data()),
                                                        Bytes(m_header) + StreamHeaderAt,
                                                        m_keys.m_contentKey.Data());
        m_headerRead = true;
        m_pending.clear();
    }
    // A chunk begun in an earlier part is completed and opened first, as the stream opens chunks
    // only in their order.
    if (!m_pending.isEmpty()) {
        const qsizetype taken =
            std::min(bytes.size(), qsizetype(SealedChunkSize) - m_pending.size());
        m_pending.append(bytes.first(taken));
        bytes = bytes.sliced(taken);
        if (m_pending.size() < qsizetype(SealedChunkSize))
            return true;
        const bool goOn = OpenChunk(Bytes(m_pending), SealedChunkSize);
        m_pending.clear();
        if (!goOn || m_error)
            return goOn;
    }
    // Whole chunks are opened straight from the part without a copy. The remainder waits: only
    // Finish can know that it is the short last chunk.
    while (bytes.size() >= qsizetype(SealedChunkSize)) {
        if (!OpenChunk(Bytes(bytes), SealedChunkSize))
            return false;
        if (m_error)
            return true;
        bytes = bytes.sliced(SealedChunkSize);
    }
    m_pending.append(bytes);
    return true;
}

// Opens one chunk into the receiver's own array or into m_opened, and passes the latter on. Bytes
// that do not authenticate are not handed on.
bool Unsealer::OpenChunk(const unsigned char *sealed, size_t size)
{
    using Kind = SealError::Kind;
    if (m_finalSeen) {
        Fail(Kind::Damaged, QStringLiteral("bytes after the final chunk"));
        return true;
    }
    // Also keeps the unsigned subtraction below from wrapping to a huge size.
    if (size < crypto_secretstream_xchacha20poly1305_ABYTES) {
        Fail(Kind::Damaged, QStringLiteral("cut short in chunk %1").arg(m_chunks + 1));
        return true;
    }
    const bool first = m_chunks == 0;
    // Opened straight into the plain bytes when they are gathered whole.
    QByteArray *into = m_plain.GatherInto();
    const qsizetype intoAt = into ? into->size() : 0;
    if (into)
        into->resize(intoAt + qsizetype(size - crypto_secretstream_xchacha20poly1305_ABYTES));
    unsigned char *opened =
        into ? reinterpret_cast<unsigned char *>(into->data()) + intoAt : m_opened.Data();
    const auto dropOpened = [&](unsigned long long openedSize) {
        sodium_memzero(opened, openedSize);
        if (into)
            into->resize(intoAt);
    };
    unsigned long long openedSize = 0;
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(
            reinterpret_cast<State *>(m_state.Data()), opened, &openedSize, &tag, sealed, size,
            first ? Bytes(m_header) : nullptr, first ? size_t(m_header.size()) : 0) != 0) {
        // Nothing was decrypted, so there is nothing to wipe; this takes back the room added to
        // the receiver's array.
        dropOpened(0);
        Fail(Kind::Damaged, QStringLiteral("chunk %1 does not authenticate").arg(m_chunks + 1));
        return true;
    }
    ++m_chunks;
    // The final chunk may have any size, even no content. One before it must be full and carry the
    // message tag, so a short chunk without the final tag is told as damage.
    if (tag == FinalTag)
        m_finalSeen = true;
    else if (tag != MessageTag || size != SealedChunkSize) {
        dropOpened(openedSize);
        Fail(Kind::Damaged, QStringLiteral("chunk %1 is not final").arg(m_chunks));
        return true;
    }
    if (into)
        return true;
    // An empty chunk is not handed on, so a receiver that is not gathering gets no Take for an
    // empty register.
    const bool goOn =
        openedSize == 0 ||
        m_plain.Take(QByteArrayView(reinterpret_cast<const char *>(opened), qsizetype(openedSize)));
    sodium_memzero(opened, openedSize);
    return goOn;
}

void Unsealer::Fail(SealError::Kind kind, const QString &detail)
{
    m_error = SealError(kind, detail);
    // Drops the waiting bytes so that Finish does not try to open them after the error.
    m_pending.clear();
}

// Opens what is left as the last chunk and throws the first error kept. False means that the
// receiver ended the read at that last chunk.
bool Unsealer::Finish()
{
    if (!m_error && !m_headerRead) {
        try {
            // An unread header without an error means fewer than 128 bytes came. Read names the
            // case: NotSealed for an empty file, Damaged for one cut after the magic.
            SealHeader::Read(m_pending); // throws: it is short
        } catch (const SealError &error) {
            m_error = error;
        }
    }
    bool handedOn = true;
    if (!m_error && !m_pending.isEmpty()) {
        handedOn = OpenChunk(Bytes(m_pending), size_t(m_pending.size()));
        m_pending.clear();
    }
    // Catches a file cut exactly between two chunks: each chunk present opens well, and only the
    // missing final tag shows the loss.
    if (!m_error && !m_finalSeen)
        Fail(SealError::Kind::Damaged, QStringLiteral("cut short after chunk %1").arg(m_chunks));
    if (m_error)
        throw *m_error;
    return handedOn;
}

QByteArray Unseal(const SealKeys &keys, QByteArrayView sealed)
{
    GatheredParts plain;
    // An upper bound, as the chunk overhead is counted in. Without it the array would move while
    // growing and leave plain bytes behind in freed memory.
    plain.bytes.reserve(std::max<qsizetype>(0, sealed.size() - SealHeader::Size));
    Unsealer unsealer(keys, plain);
    try {
        unsealer.Take(sealed);
        (void)unsealer.Finish(); // gathered whole: never ended early
    } catch (...) {
        // Chunks opened before the error are already in the array, so they are wiped before it is
        // freed.
        sodium_memzero(plain.bytes.data(), size_t(plain.bytes.size()));
        throw;
    }
    return plain.bytes;
}

// Passes the plain bytes from the Unsealer to the Sealer as they are opened, without gathering the
// whole register in plain form. Both sides use the same chunk and header sizes, so the result is
// as long as the input. The Unsealer must finish first: it throws on damage or wrong keys before
// the new final chunk is sealed, and no result is returned.
QByteArray Reseal(const SealKeys &from, const SealKeys &to, QByteArrayView sealed)
{
    QByteArray resealed;
    resealed.reserve(sealed.size());
    Sealer sealer(
        to, [&resealed](const char *data, size_t size) { resealed.append(data, qsizetype(size)); });
    SealedOn plain(sealer);
    Unsealer unsealer(from, plain);
    unsealer.Take(sealed);
    (void)unsealer.Finish(); // resealed whole: never ended early
    sealer.Finish();
    return resealed;
}
