// The locked register: what is sealed opens again with its passphrase
// only, and every change to the file is refused, told apart as a wrong
// passphrase, damage, or no locked register at all.
#include "quickseal.h"
#include "record/cardhistory.h"
#include "record/conflictcopies.h"
#include "record/datafile.h"
#include "record/registerseal.h"
#include "record/sealing.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

#include <algorithm>
#include <sodium.h>
#include <type_traits>

using Kind = SealError::Kind;
// Lets QFETCH and addColumn carry a SealError::Kind, so that a data row can name the refusal it
// expects. `Kind` is an alias of the same type, so this one declaration serves both spellings.
Q_DECLARE_METATYPE(SealError::Kind)

namespace {

constexpr qsizetype Chunk = DataFileParts::PartSize;
// A sealed chunk is 17 bytes longer than its text: one tag byte in front and a 16 byte MAC behind.
// Chunk n of a file therefore starts at Header + n * SealedChunk, which the tests below use to aim
// at a tag, a text or a MAC.
constexpr qsizetype SealedChunk = Chunk + crypto_secretstream_xchacha20poly1305_ABYTES;
constexpr qsizetype Header = SealHeader::Size;

const QByteArray Passphrase = "korte alma 1984";

// SecretBytes can only be moved, so each derivation is handed a fresh copy made here.
SecretBytes Secret(QByteArrayView bytes)
{
    return SecretBytes::CopyOf(bytes);
}

// Card lines, CR LF ended, cut to exactly `size` bytes.
QByteArray PlainRegister(qsizetype size)
{
    QByteArray bytes;
    // A line is 62 bytes and one is added only while the size is still short, so the loop ends at
    // most 61 bytes over and the 64 spare bytes are enough.
    bytes.reserve(size + 64);
    // The running number makes each card differ from the others. With a size of 0 the loop does
    // not run and the register is empty.
    for (int card = 0; bytes.size() < size; ++card)
        bytes += "+36 30 " + QByteArray::number(1000000 + card) +
                 ",1234,5678,12345678,87654321,8936301234567890" + QByteArray::number(card % 10) +
                 "\r\n";
    // This may cut inside a card: 200 bytes are three whole lines (186 bytes) and 14 bytes of a
    // fourth.
    bytes.truncate(size);
    return bytes;
}

const SealKeys &QuickKeys()
{
    // Derived once, at the first call, and shared by the tests. All files sealed with these keys
    // carry the same salt, so a test that needs keys that do not fit has to derive its own.
    static const SealKeys keys = SealKeys::ForNewPassphrase(Secret(Passphrase), QuickSealCost);
    return keys;
}

// What a reader does: the header, the keys for it, then the content.
QByteArray Open(QByteArrayView sealed, QByteArrayView passphrase = Passphrase)
{
    // The order matters: the salt and the cost come from the header, so a file whose header cannot
    // be read is refused before anything is derived from the passphrase.
    const SealKeys keys = SealKeys::ForHeader(SealHeader::Read(sealed), Secret(passphrase));
    return Unseal(keys, sealed);
}

// The kind of SealError opening throws; nothing when it opens.
std::optional<Kind> RefusalOf(QByteArrayView sealed, QString *text = nullptr)
{
    // Opens with the default Passphrase only. An exception of another type is not caught, so it
    // fails the test instead of passing for a refusal.
    try {
        Open(sealed);
    } catch (const SealError &error) {
        // The message and its detail are joined so that a caller can search both at once for text
        // that must not be shown.
        if (text)
            *text = QString::fromUtf8(error.what()) + u' ' + error.Detail();
        return error.GetKind();
    }
    return std::nullopt;
}

// Makes the header checksum anew: a 16 byte BLAKE2b hash of bytes 0 to 111, stored in bytes 112 to
// 127. It takes no key, so it can be made to match any header. The file must hold at least 128
// bytes, and this must come after the last change to the header.
void FixChecksum(QByteArray &sealed)
{
    crypto_generichash(reinterpret_cast<unsigned char *>(sealed.data()) + 112, 16,
                       reinterpret_cast<const unsigned char *>(sealed.constData()), 112, nullptr,
                       0);
}

// Keeps the plain bytes it takes, and the size of each piece.
class PlainTaken : public DataFileParts
{
public:
    QByteArray bytes;
    QList<qsizetype> sizes;
    int restarts = 0;
    // The read begins again from the first byte, so what was kept is dropped. Only the count of
    // restarts goes on growing, for a test to check.
    void Restart() override
    {
        bytes.clear();
        sizes.clear();
        ++restarts;
    }
    // True asks for the next part; a reader that returns false ends the read.
    bool Take(QByteArrayView part) override
    {
        bytes += part;
        sizes << part.size();
        return true;
    }
};

} // namespace

// Most tests seal a made-up register with QuickKeys, change the bytes or the keys, and check the
// kind of SealError that opening gives. Where there is a `_data` slot, the slot of the same name
// runs once for each of its rows. Files are opened in two ways, as a whole buffer through Open and
// piece by piece through an Unsealer, and both have to agree.
class TestSealing : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void unsealerTakesTheFileAsItIsRead();
    void readerThatEndsTheReadIsHeard_data();
    void readerThatEndsTheReadIsHeard();
    void restartForgetsWhatWasTaken();
    void wrongPassphraseIsTold();
    void keysOfAnotherSaltDoNotFit();
    void emptyPassphraseIsRefused();
    void flippedByteIsRefused_data();
    void flippedByteIsRefused();
    void headerChangedWithItsChecksumIsRefused_data();
    void headerChangedWithItsChecksumIsRefused();
    void cutOrLengthenedIsDamaged_data();
    void cutOrLengthenedIsDamaged();
    void rearrangedChunksAreDamaged_data();
    void rearrangedChunksAreDamaged();
    void hostileCostIsRefusedBeforeDeriving_data();
    void hostileCostIsRefusedBeforeDeriving();
    void plainRegisterIsNotSealed_data();
    void plainRegisterIsNotSealed();
    void cardKeysNeedThePassphrase();
    void resealChangesThePassphrase();
    void everySaveHasItsOwnStream();
    void defaultCostRoundTrip();
    void secretBytesAreZeroedAndMoveOnly();
};

void TestSealing::roundTrip_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("writePiece"); // 0: all at once
    QTest::addColumn<qsizetype>("readPiece");
    // The end of the first line, its CR LF included: 60 + 2 = 62 bytes.
    const qsizetype oneCard = PlainRegister(200).indexOf("\r\n") + 2;
    // clang-format off
    QTest::newRow("empty")              << qsizetype(0)             << qsizetype(0)    << qsizetype(0);
    QTest::newRow("one card")           << oneCard                  << qsizetype(0)    << qsizetype(1);
    QTest::newRow("exactly one chunk")  << Chunk                    << qsizetype(0)    << qsizetype(0);
    // Read in pieces shorter than a sealed chunk, so no piece can hold a whole one and the
    // Unsealer has to gather it.
    QTest::newRow("one chunk + 1 byte") << Chunk + 1                << qsizetype(0)    << Chunk;
    QTest::newRow("several chunks")     << 3 * Chunk + 12345        << qsizetype(0)    << qsizetype(0);
    QTest::newRow("odd pieces")         << 2 * Chunk + 999          << qsizetype(4093) << qsizetype(7919);
    QTest::newRow("byte by byte")       << Chunk + 3                << qsizetype(1)    << SealedChunk + 1;
    // The pieces are as long as a sealed chunk but start at the header, so every chunk lies across
    // two of them.
    QTest::newRow("pieces of a chunk")  << 2 * Chunk                << Chunk           << SealedChunk;
    // clang-format on
}

void TestSealing::roundTrip()
{
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, writePiece);
    QFETCH(qsizetype, readPiece);
    const QByteArray plain = PlainRegister(size);
    QByteArray sealed;
    // The sealed bytes come out through this callback. The file is complete only after Finish, so
    // its size is compared after that.
    Sealer sealer(QuickKeys(), [&](const char *data, size_t n) { sealed.append(data, n); });
    // A piece of 0 means the whole register in one Write. For an empty register nothing is written
    // at all, and Finish alone must still make a file that opens.
    const qsizetype step = writePiece ? writePiece : std::max<qsizetype>(1, size);
    for (qsizetype at = 0; at < size; at += step)
        sealer.Write(plain.constData() + at, size_t(std::min(step, size - at)));
    sealer.Finish();

    QCOMPARE(sealed.size(), Sealer::SealedSize(size));
    QVERIFY(LooksSealed(sealed));
    // The first 16 plain bytes must not show in the sealed file. Shorter registers are left out,
    // since an empty one would look for an empty string, which is found everywhere.
    QVERIFY(plain.size() < 16 || !sealed.contains(plain.left(16)));
    // Only the sizes can be compared: each sealing has a stream of its own, so the bytes differ
    // for the same keys and text.
    QCOMPARE(Seal(QuickKeys(), plain).size(), sealed.size());
    QCOMPARE(Open(sealed), plain);

    PlainTaken taken;
    Unsealer unsealer(QuickKeys(), taken);
    const qsizetype readStep = readPiece ? readPiece : sealed.size();
    for (qsizetype at = 0; at < sealed.size(); at += readStep)
        QVERIFY(unsealer.Take(
            QByteArrayView(sealed).sliced(at, std::min(readStep, sealed.size() - at))));
    QVERIFY(unsealer.Finish());
    QCOMPARE(taken.bytes, plain);
    // Every part but the last is exactly one chunk, however the sealed bytes were cut on the way
    // in. Writing the condition as i + 1 < size leaves out the last part and also holds for an
    // empty list.
    for (qsizetype i = 0; i + 1 < taken.sizes.size(); ++i)
        QCOMPARE(taken.sizes[i], Chunk);
}

void TestSealing::unsealerTakesTheFileAsItIsRead()
{
    QTemporaryDir directory;
    const QString file = directory.filePath(QStringLiteral("chipnote.txt"));
    const QByteArray plain = PlainRegister(2 * Chunk + 77);
    WriteFixture(file, Seal(QuickKeys(), plain));
    PlainTaken taken;
    Unsealer unsealer(QuickKeys(), taken);
    // No keys are registered for this file, so the sealed bytes are handed over as they lie on
    // disk and the Unsealer opens them.
    QVERIFY(ReadFinalDataFileInParts(file, unsealer));
    QVERIFY(unsealer.Finish());
    QCOMPARE(taken.bytes, plain);
    // The parts follow the chunks of the file, not the pieces in which it was read: 2 * Chunk + 77
    // bytes come as two full chunks and 77 bytes.
    QCOMPARE(taken.sizes, (QList<qsizetype>{Chunk, Chunk, 77}));
}

void TestSealing::readerThatEndsTheReadIsHeard_data()
{
    // Which part the reader refuses, counted from 1. The register below has three chunks.
    QTest::addColumn<int>("partsTaken");
    QTest::newRow("at the first chunk") << 1;
    QTest::newRow("at a middle chunk") << 2;
    QTest::newRow("at the last chunk, opened at the end") << 3;
}

// A reader that gives up (a register read against the one before, found
// not to follow it) is heard whichever chunk it gives up at: the read ends,
// and is not taken for whole.
void TestSealing::readerThatEndsTheReadIsHeard()
{
    QFETCH(int, partsTaken);
    struct GivesUp : PlainTaken
    {
        int left = 0;
        bool Take(QByteArrayView part) override
        {
            PlainTaken::Take(part);
            // With `left` at 2 the first part gives 1 > 0, go on, and the second gives 0 > 0,
            // stop.
            return --left > 0;
        }
    } taken;
    taken.left = partsTaken;
    const QByteArray sealed = Seal(QuickKeys(), PlainRegister(2 * Chunk + 77));
    Unsealer unsealer(QuickKeys(), taken);
    const bool goesOn = unsealer.Take(sealed);
    // Until Finish the Unsealer cannot know that the chunk it holds is the last one. So a refusal
    // of part 1 or 2 comes back from Take, while one of part 3 can only come back from Finish.
    QCOMPARE(goesOn, partsTaken == 3); // the last chunk waits for Finish
    if (goesOn)
        QVERIFY(!unsealer.Finish());
    QCOMPARE(taken.sizes.size(), partsTaken);

    QTemporaryDir directory;
    const QString file = directory.filePath(QStringLiteral("chipnote.locked"));
    // The keys are a static object, so the shared pointer gets a deleter that does nothing; the
    // default one would delete what was never made with new.
    WriteFixture(file, sealed);
    // The test's keys, kept by the test.
    SetRegisterKeys(file, std::shared_ptr<const SealKeys>(&QuickKeys(), [](const SealKeys *) {}));
    // The first read counted `left` down to 0, so it has to be set again or the reader would stop
    // at the first part.
    taken.left = partsTaken;
    // With the keys registered, the file read opens the register itself and hands plain parts
    // straight to the reader. The file is whole, so false here can only be the reader's refusal.
    QVERIFY(!ReadFinalDataFileInParts(file, taken));
    ForgetRegisterKeys(file);
}

void TestSealing::restartForgetsWhatWasTaken()
{
    const QByteArray plain = PlainRegister(Chunk + 500);
    const QByteArray sealed = Seal(QuickKeys(), plain);
    PlainTaken taken;
    Unsealer unsealer(QuickKeys(), taken);
    // This ends inside the second chunk: the first chunk is complete, the second only begun.
    unsealer.Take(QByteArrayView(sealed).first(SealedChunk + 300)); // taken, then read again
    unsealer.Restart();
    // Restart of the Unsealer is passed on to the reader behind it, which must forget its bytes
    // too; otherwise the second read would be added to the first.
    QCOMPARE(taken.restarts, 1);
    unsealer.Take(sealed);
    QVERIFY(unsealer.Finish());
    QCOMPARE(taken.bytes, plain);
    // A damaged read forgotten too: the file read again once it is whole.
    unsealer.Restart();
    // A byte inside the first chunk is replaced. Take does not throw for it; the refusal would
    // come from Finish, which is not called before the next Restart.
    unsealer.Take(QByteArray(sealed).replace(Header + 5, 1, "!"));
    unsealer.Restart();
    unsealer.Take(sealed);
    QVERIFY(unsealer.Finish());
    QCOMPARE(taken.bytes, plain);
}

void TestSealing::wrongPassphraseIsTold()
{
    const QByteArray sealed = Seal(QuickKeys(), PlainRegister(300));
    // Wrong by one character, far too short, longer by a space, and in other letter case: none may
    // be trimmed or folded into the right one.
    for (const QByteArray &wrong : {QByteArray("korte alma 1985"), QByteArray("k"),
                                    Passphrase + ' ', QByteArray(Passphrase).toUpper()}) {
        try {
            Open(sealed, wrong);
            QFAIL("opened with a wrong passphrase");
        } catch (const SealError &error) {
            QCOMPARE(error.GetKind(), Kind::WrongPassphrase);
            // The text shown must not repeat what was typed. As "k" is one of the passphrases
            // tried, the message and the detail may not hold a small letter k at all.
            QVERIFY(!QByteArray(error.what()).contains(wrong));
            QVERIFY(!error.Detail().toUtf8().contains(wrong));
        }
    }
}

void TestSealing::keysOfAnotherSaltDoNotFit()
{
    // The same passphrase, another file: its keys are not these.
    const SealKeys other = SealKeys::ForNewPassphrase(Secret(Passphrase), QuickSealCost);
    const QByteArray sealed = Seal(other, PlainRegister(300));
    QVERIFY(!QuickKeys().Fit(SealHeader::Read(sealed)));
    PlainTaken taken;
    Unsealer unsealer(QuickKeys(), taken);
    // Take does not throw for keys that do not fit; the refusal is kept until Finish, and no plain
    // byte reaches the reader meanwhile.
    unsealer.Take(sealed);
    try {
        (void)unsealer.Finish();
        QFAIL("opened with another file's keys");
    } catch (const SealError &error) {
        QCOMPARE(error.GetKind(), Kind::WrongPassphrase);
    }
    QVERIFY(taken.bytes.isEmpty());
}

void TestSealing::emptyPassphraseIsRefused()
{
    const SealHeader header = SealHeader::Read(Seal(QuickKeys(), {}));
    // First the way that makes new keys, then the way that finds the keys of a file again.
    for (int forHeader = 0; forHeader < 2; ++forHeader) {
        try {
            if (forHeader)
                SealKeys::ForHeader(header, SecretBytes());
            else
                SealKeys::ForNewPassphrase(SecretBytes(), QuickSealCost);
            QFAIL("an empty passphrase was taken");
        } catch (const SealError &error) {
            QCOMPARE(error.GetKind(), Kind::EmptyPassphrase);
        }
    }
}

void TestSealing::flippedByteIsRefused_data()
{
    QTest::addColumn<qsizetype>("at"); // from the end when negative
    QTest::addColumn<Kind>("kind");
    // clang-format off
    QTest::newRow("magic, first byte")   << qsizetype(0)   << Kind::NotSealed;
    // The magic is 16 bytes with a NUL as its last. A change in it makes the file no locked
    // register, while one from byte 16 on is damage.
    QTest::newRow("magic, its NUL")      << qsizetype(15)  << Kind::NotSealed;
    QTest::newRow("version")             << qsizetype(16)  << Kind::Damaged;
    QTest::newRow("key derivation id")   << qsizetype(20)  << Kind::Damaged;
    QTest::newRow("ops limit")           << qsizetype(24)  << Kind::Damaged;
    QTest::newRow("memory limit")        << qsizetype(34)  << Kind::Damaged;
    // A changed salt would also lead to other keys, but the header checksum is checked first, so
    // the user is told of damage and not of a wrong passphrase.
    QTest::newRow("salt, first byte")    << qsizetype(40)  << Kind::Damaged;
    QTest::newRow("salt, last byte")     << qsizetype(55)  << Kind::Damaged;
    QTest::newRow("check")               << qsizetype(60)  << Kind::Damaged;
    QTest::newRow("stream header")       << qsizetype(100) << Kind::Damaged;
    QTest::newRow("header checksum")     << qsizetype(127) << Kind::Damaged;
    QTest::newRow("first chunk's tag")   << Header                      << Kind::Damaged;
    QTest::newRow("first chunk's text")  << Header + 1000               << Kind::Damaged;
    QTest::newRow("first chunk's MAC")   << Header + SealedChunk - 1    << Kind::Damaged;
    QTest::newRow("last chunk's tag")    << Header + SealedChunk        << Kind::Damaged;
    // The last chunk is 1 tag byte, 100 bytes of text and 16 of MAC, so the text ends 17 bytes
    // from the end and -20 falls within it.
    QTest::newRow("last chunk's text")   << qsizetype(-20)              << Kind::Damaged;
    QTest::newRow("last byte")           << qsizetype(-1)               << Kind::Damaged;
    // clang-format on
}

void TestSealing::flippedByteIsRefused()
{
    QFETCH(qsizetype, at);
    QFETCH(Kind, kind);
    // Sealed once and kept for all rows; each row changes a copy.
    static const QByteArray sealed = Seal(QuickKeys(), PlainRegister(Chunk + 100));
    // The unchanged file must open, or the refusals below would prove nothing.
    QVERIFY(RefusalOf(sealed) == std::nullopt);
    // The lowest and the highest bit of the byte, each flipped alone.
    for (const char mask : {char(0x01), char(0x80)}) {
        QByteArray changed = sealed;
        changed[at < 0 ? sealed.size() + at : at] ^= mask;
        QString text;
        QCOMPARE(RefusalOf(changed, &text), std::optional(kind));
        QVERIFY(!text.toUtf8().contains(Passphrase));
    }
}

void TestSealing::headerChangedWithItsChecksumIsRefused_data()
{
    QTest::addColumn<qsizetype>("at");
    QTest::addColumn<Kind>("kind");
    // Changed on purpose, the checksum made anew: the keyed check, the
    // version and the first chunk's additional data still refuse it.
    QTest::newRow("version") << qsizetype(16) << Kind::Damaged;
    // The changed limit is still one the header reader accepts, so the refusal comes from the
    // keyed check, which cannot tell a changed header from a wrong passphrase.
    QTest::newRow("memory limit") << qsizetype(32) << Kind::WrongPassphrase;
    QTest::newRow("salt") << qsizetype(47) << Kind::WrongPassphrase;
    QTest::newRow("check") << qsizetype(70) << Kind::WrongPassphrase;
    // The check does not cover the stream header, so the keys fit, and it is the first chunk that
    // fails to open: damage, not a wrong passphrase.
    QTest::newRow("stream header") << qsizetype(90) << Kind::Damaged;
}

void TestSealing::headerChangedWithItsChecksumIsRefused()
{
    QFETCH(qsizetype, at);
    QFETCH(Kind, kind);
    QByteArray sealed = Seal(QuickKeys(), PlainRegister(5000));
    sealed[at] ^= 0x01;
    FixChecksum(sealed);
    QCOMPARE(RefusalOf(sealed), std::optional(kind));
}

void TestSealing::cutOrLengthenedIsDamaged_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("keep"); // bytes kept, from the end when negative
    QTest::addColumn<QByteArray>("appended");
    const qsizetype two = Chunk + 100;
    // clang-format off
    QTest::newRow("inside the magic")        << two   << qsizetype(10)             << QByteArray();
    QTest::newRow("after the magic")         << two   << qsizetype(16)             << QByteArray();
    QTest::newRow("inside the header")       << two   << Header - 1                << QByteArray();
    QTest::newRow("the header alone")        << two   << Header                    << QByteArray();
    QTest::newRow("inside the first chunk")  << two   << Header + 5000             << QByteArray();
    QTest::newRow("after the first chunk")   << two   << Header + SealedChunk      << QByteArray();
    QTest::newRow("last byte")               << two   << qsizetype(-1)             << QByteArray();
    QTest::newRow("last chunk but its MAC")  << two   << qsizetype(-16)            << QByteArray();
    QTest::newRow("one byte appended")       << two   << qsizetype(0)              << QByteArray("x");
    QTest::newRow("a line end appended")     << two   << qsizetype(0)              << QByteArray("\r\n");
    // 17 bytes are as long as a sealed chunk with no text, the shortest that could pass for one
    // more chunk.
    QTest::newRow("a chunk's worth")         << two   << qsizetype(0)              << QByteArray(17, 'z');
    QTest::newRow("after a whole chunk")     << Chunk << qsizetype(0)              << QByteArray("x");
    // The length is given because the constructor would otherwise stop at the NUL and append
    // nothing.
    QTest::newRow("empty, one appended")     << qsizetype(0) << qsizetype(0)       << QByteArray("\0", 1);
    QTest::newRow("empty, cut")              << qsizetype(0) << qsizetype(-1)      << QByteArray();
    // clang-format on
}

void TestSealing::cutOrLengthenedIsDamaged()
{
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, keep);
    QFETCH(QByteArray, appended);
    QByteArray sealed = Seal(QuickKeys(), PlainRegister(size));
    // 0 keeps the whole file, for the rows that only append.
    if (keep != 0)
        sealed.truncate(keep < 0 ? sealed.size() + keep : keep);
    sealed += appended;
    QCOMPARE(RefusalOf(sealed), std::optional(Kind::Damaged));
    // The same through the streaming reader, which the whole-buffer one is.
    PlainTaken taken;
    Unsealer unsealer(QuickKeys(), taken);
    unsealer.Take(sealed);
    QVERIFY_THROWS_EXCEPTION(SealError, (void)unsealer.Finish());
}

void TestSealing::rearrangedChunksAreDamaged_data()
{
    QTest::addColumn<QList<int>>("order");   // chunks of the file, by index
    QTest::addColumn<bool>("fromOtherSave"); // chunk 1 taken from another save
    QTest::newRow("two swapped") << QList<int>{0, 2, 1, 3} << false;
    QTest::newRow("first moved") << QList<int>{1, 0, 2, 3} << false;
    QTest::newRow("one dropped") << QList<int>{0, 1, 3} << false;
    QTest::newRow("one repeated") << QList<int>{0, 1, 1, 2, 3} << false;
    // The chunks left are intact and in their order; only the missing mark of the final chunk
    // shows that the file was cut.
    QTest::newRow("final dropped") << QList<int>{0, 1, 2} << false;
    // The chunk has the same keys, text and place in its file, and differs only by the stream it
    // was sealed in.
    QTest::newRow("another save's chunk") << QList<int>{0, 1, 2, 3} << true;
}

void TestSealing::rearrangedChunksAreDamaged()
{
    QFETCH(QList<int>, order);
    QFETCH(bool, fromOtherSave);
    const QByteArray plain = PlainRegister(3 * Chunk + 10);
    const QByteArray sealed = Seal(QuickKeys(), plain);
    const QByteArray other = Seal(QuickKeys(), plain);
    QByteArray rearranged = sealed.left(Header);
    for (const int chunk : order)
        rearranged += (fromOtherSave && chunk == 1 ? other : sealed)
                          .mid(Header + chunk * SealedChunk, SealedChunk);
    QCOMPARE(RefusalOf(rearranged), std::optional(Kind::Damaged));
}

void TestSealing::hostileCostIsRefusedBeforeDeriving_data()
{
    QTest::addColumn<quint64>("opsLimit");
    QTest::addColumn<quint64>("memLimit");
    QTest::addColumn<bool>("accepted");
    constexpr quint64 MiB = 1 << 20;
    // clang-format off
    QTest::newRow("no passes")            << quint64(0)       << 64 * MiB           << false;
    QTest::newRow("a million passes")     << quint64(1000000) << 64 * MiB           << false;
    QTest::newRow("all 64 bits of passes") << ~quint64(0)     << 64 * MiB           << false;
    QTest::newRow("1 TiB")                << quint64(1)       << (MiB << 20)        << false;
    QTest::newRow("4 GiB")                << quint64(1)       << (MiB << 12)        << false;
    // One KiB over the bound; 1 GiB itself is accepted with 3 passes.
    QTest::newRow("just over 1 GiB")      << quint64(1)       << (MiB << 10) + 1024 << false;
    QTest::newRow("all 64 bits of memory") << quint64(1)      << ~quint64(0)        << false;
    QTest::newRow("below the minimum")    << quint64(1)       << quint64(4096)      << false;
    // The bound looks at passes and memory together: at 1 GiB, 3 passes are accepted and 12 are
    // not.
    QTest::newRow("1 GiB, many passes")   << quint64(12)      << (MiB << 10)        << false;
    QTest::newRow("the default")          << quint64(3)       << 256 * MiB          << true;
    QTest::newRow("1 GiB, 3 passes")      << quint64(3)       << (MiB << 10)        << true;
    QTest::newRow("the least")            << quint64(1)       << quint64(8192)      << true;
    // clang-format on
}

void TestSealing::hostileCostIsRefusedBeforeDeriving()
{
    QFETCH(quint64, opsLimit);
    QFETCH(quint64, memLimit);
    QFETCH(bool, accepted);
    const SealParameters cost{opsLimit, memLimit};
    QCOMPARE(cost.IsWithinBounds(), accepted);
    // The accepted costs are only compared with the bounds, never derived with, so the 1 GiB row
    // needs no such memory here.
    if (accepted)
        return;
    // A file that asks for it, its checksum right: refused as it is read,
    // before any passphrase is asked for.
    QByteArray sealed = Seal(QuickKeys(), PlainRegister(100));
    // The limits are 8 byte little-endian numbers at 24 and 32. The checksum is made anew after
    // both, so that it is the cost and not the checksum that is refused.
    qToLittleEndian(opsLimit, sealed.data() + 24);
    qToLittleEndian(memLimit, sealed.data() + 32);
    FixChecksum(sealed);
    try {
        SealHeader::Read(sealed);
        QFAIL("a hostile cost was read");
    } catch (const SealError &error) {
        QCOMPARE(error.GetKind(), Kind::Damaged);
    }
    // Asked for directly, refused before the derivation could allocate.
    QVERIFY_THROWS_EXCEPTION(SealError, SealKeys::ForNewPassphrase(Secret(Passphrase), cost));
}

void TestSealing::plainRegisterIsNotSealed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one card") << QByteArray("+36 30 1234567,1234,5678,12345678,87654321,89363\r\n");
    QTest::newRow("many cards") << PlainRegister(Chunk + 3);
    // It parts from the magic only at byte 15, with a comma where the magic has its NUL, so the
    // whole magic has to be compared.
    QTest::newRow("a card named as the magic")
        << QByteArray("CHIPNOTE LOCKED,1234,5678,12345678,87654321,89363\r\n");
    // Shorter than the magic, but already different at its fifth byte, so it is not taken for a
    // locked register cut short.
    QTest::newRow("short") << QByteArray("CHIP,1,2,3,4,5");
}

void TestSealing::plainRegisterIsNotSealed()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!LooksSealed(bytes));
    QCOMPARE(RefusalOf(bytes), std::optional(Kind::NotSealed));
    PlainTaken taken;
    Unsealer unsealer(QuickKeys(), taken);
    unsealer.Take(bytes);
    try {
        (void)unsealer.Finish();
        QFAIL("a plain register was opened");
    } catch (const SealError &error) {
        QCOMPARE(error.GetKind(), Kind::NotSealed);
    }
    QVERIFY(taken.bytes.isEmpty());
    // And the other way round: a locked register is never taken for a plain one.
    QVERIFY(!LooksLikeRegister(Seal(QuickKeys(), bytes)));
}

void TestSealing::cardKeysNeedThePassphrase()
{
    const RecordLine card = "+36 30 1234567,1234,5678,12345678,87654321,89363";
    const RecordLine other = "+36 30 1234568,1234,5678,12345678,87654321,89363";
    const QByteArray key = QuickKeys().CardKeyOf(card);
    // A keyed card key has the length of a plain one, so it fits where the history holds the
    // other.
    QCOMPARE(key.size(), CardHistory::KeyOf(card).size());
    // Holds only for lower-case hex of even length.
    QVERIFY(QByteArray::fromHex(key).toHex() == key);
    QCOMPARE(QuickKeys().CardKeyOf(card), key);
    QVERIFY(QuickKeys().CardKeyOf(other) != key);
    // The unkeyed key can be worked out from a card by anyone who guesses it; this one must depend
    // on the passphrase too.
    QVERIFY(key != CardHistory::KeyOf(card));
    // The keys found again from the file give the same card keys...
    const QByteArray sealed = Seal(QuickKeys(), card);
    const SealKeys reopened = SealKeys::ForHeader(SealHeader::Read(sealed), Secret(Passphrase));
    QCOMPARE(reopened.CardKeyOf(card), key);
    // ...another passphrase, or the same one with another salt, others.
    QVERIFY(SealKeys::ForNewPassphrase(Secret("other"), QuickSealCost).CardKeyOf(card) != key);
    QVERIFY(SealKeys::ForNewPassphrase(Secret(Passphrase), QuickSealCost).CardKeyOf(card) != key);
}

void TestSealing::resealChangesThePassphrase()
{
    const QByteArray plain = PlainRegister(2 * Chunk + 5);
    const QByteArray sealed = Seal(QuickKeys(), plain);
    const SealKeys changed = SealKeys::ForNewPassphrase(Secret("uj jelszo"), QuickSealCost);
    const QByteArray resealed = Reseal(QuickKeys(), changed, sealed);
    QCOMPARE(Open(resealed, "uj jelszo"), plain);
    // RefusalOf tries the old passphrase, which must no longer open the register.
    QCOMPARE(RefusalOf(resealed), std::optional(Kind::WrongPassphrase));
    QVERIFY(SealHeader::Read(resealed).salt != SealHeader::Read(sealed).salt);
    // A damaged register is not resealed.
    QByteArray damaged = sealed;
    // The damage is in the second chunk, after a first one that opens well: Reseal has to throw,
    // not return what it had so far.
    damaged[Header + SealedChunk + 3] ^= 0x10;
    QVERIFY_THROWS_EXCEPTION(SealError, Reseal(QuickKeys(), changed, damaged));
}

void TestSealing::everySaveHasItsOwnStream()
{
    const QByteArray plain = PlainRegister(1000);
    const QByteArray first = Seal(QuickKeys(), plain);
    const QByteArray second = Seal(QuickKeys(), plain);
    // Bytes 0 to 87 are the magic, the version, the key derivation, its limits, the salt and the
    // check, which depend on the keys alone. The 24 bytes after them are the stream header, new
    // for each save.
    QCOMPARE(first.left(88), second.left(88)); // the same keys: the same check
    QVERIFY(first.mid(88, 24) != second.mid(88, 24));
    QVERIFY(first.mid(Header) != second.mid(Header));
}

void TestSealing::defaultCostRoundTrip()
{
    const QByteArray plain = PlainRegister(4000);
    const QByteArray sealed =
        Seal(SealKeys::ForNewPassphrase(Secret(Passphrase)), plain); // SealParameters::Default()
    const SealHeader header = SealHeader::Read(sealed);
    // The cost travels in the header, which is why Open below needs nothing but the passphrase.
    QCOMPARE(header.parameters.opsLimit, SealParameters::Default().opsLimit);
    QCOMPARE(header.parameters.memLimit, SealParameters::Default().memLimit);
    QCOMPARE(Open(sealed), plain);
}

void TestSealing::secretBytesAreZeroedAndMoveOnly()
{
    // Checked by the compiler: a copy would leave a second secret in memory with an owner of its
    // own.
    static_assert(!std::is_copy_constructible_v<SecretBytes>);
    static_assert(!std::is_copy_assignable_v<SecretBytes>);
    static_assert(!std::is_copy_constructible_v<SealKeys>);
    SecretBytes made(64);
    QCOMPARE(made.Size(), size_t(64));
    QVERIFY(std::all_of(made.Data(), made.Data() + 64, [](unsigned char b) { return b == 0; }));
    SecretBytes copy = SecretBytes::CopyOf(Passphrase);
    QCOMPARE(QByteArrayView(copy.Data(), qsizetype(copy.Size())), QByteArrayView(Passphrase));
    SecretBytes moved = std::move(copy);
    // Reading `copy` after the move is meant: SecretBytes promises that a moved-from one is empty
    // and holds no pointer.
    QVERIFY(copy.IsEmpty() && copy.Data() == nullptr);
    QCOMPARE(moved.Size(), size_t(Passphrase.size()));
    // Text is turned into UTF-8, so the five letters become six bytes, the ö being C3 B6.
    const SecretBytes typed = SecretBytes::FromText(QStringLiteral("körte"));
    QCOMPARE(QByteArrayView(typed.Data(), qsizetype(typed.Size())), QByteArrayView("k\xc3\xb6rte"));
    // Move assignment has to let go of the buffer it held before taking over the 15 bytes of the
    // passphrase.
    made = std::move(moved); // the 64 bytes freed (and so wiped) by sodium_free
    QCOMPARE(made.Size(), size_t(Passphrase.size()));
    // That freed bytes are wiped cannot be seen without reading freed
    // memory: sodium_free's own promise, not tested here.
}

// The tests run without an application object, so nothing in them may depend on an event loop.
QTEST_APPLESS_MAIN(TestSealing)
#include "quickseal.h"
#include "tst_sealing.moc"
