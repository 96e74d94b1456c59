// The register kept locked: with keys set for its file, every read hands
// the plain lines on and every save seals them; a file under its name that
// the keys do not open, or that is not sealed, is refused and never
// replaced.
#include "quickseal.h"
#include "record/cardregister.h"
#include "record/datafile.h"
#include "record/lockedregister.h"
#include "record/recorderrors.h"
#include "record/registerseal.h"
#include "savedmerged.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

using Kind = SealError::Kind;
// Lets the kind of refusal be a column in the tables of test data below.
Q_DECLARE_METATYPE(SealError::Kind)

namespace {

// Cards whose codes are found in no sealed bytes by chance.
const RecordLine First = "+36 20 5550101,48213,73904,31415926,27182818,8936301234567890123";
// The three cards ascend by their first field (20, 30, 70), which is the order the register keeps
// its lines in, so expected lists name them in this order.
const RecordLine Second = "+36 30 5550202,61057,29486,16180339,14142135,8936701234567890456";
const RecordLine Third = "+36 70 5550303,90375,58219,57721566,69314718,8936201234567890789";

// Many cards, so the register spans several sealed chunks.
QByteArray LargePlain()
{
    // Each line is 35 bytes, as the number keeps its seven digits, and lines are added until the
    // text reaches two and a half parts. A read in parts therefore cannot pass by handling one
    // part alone.
    QByteArray bytes;
    for (int card = 0; bytes.size() < 5 * DataFileParts::PartSize / 2; ++card)
        bytes += "+36 30 " + QByteArray::number(1000000 + card) + ",1234,5678,12345678\r\n";
    return bytes;
}

// Collects what a read in parts hands on.
struct Gathered : DataFileParts
{
    QByteArray bytes;
    int restarts = 0;
    // A reading that starts over hands on everything again from the first byte, so what was
    // gathered before is dropped; kept, it would stand twice in the result.
    void Restart() override
    {
        bytes.clear();
        ++restarts;
    }
    bool Take(QByteArrayView part) override
    {
        bytes += part;
        return true;
    }
};

// Gives the kind of the SealError that the read throws, or nullopt if it returns normally. Other
// exceptions pass through and fail the test instead of counting as a refusal.
std::optional<Kind> RefusalOf(const std::function<void()> &read)
{
    try {
        read();
    } catch (const SealError &error) {
        return error.GetKind();
    }
    return std::nullopt;
}

void ReplaceFile(const QString &fileName, const QByteArray &bytes)
{
    // The new version is written in full under a neighbouring name and then renamed, so a reader
    // finds either the whole old file or the whole new one.
    WriteFixture(fileName + ".new", bytes);
    QCOMPARE(std::rename(QFile::encodeName(fileName + ".new").constData(),
                         QFile::encodeName(fileName).constData()),
             0);
}

} // namespace

// Each test gets its own folder and file, while one set of keys serves them all. Keys are
// registered per file name outside this object, which is why cleanup has to take them away again.
class TestSealedRegister : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyReadHandsOnThePlainBytes();
    void readWithoutKeysIsRefused();
    void saveIsSealed();
    void sealedRegisterLoads();
    void savedCardsRoundTripAndNeverShowInTheClear();
    void refusedFileIsNeverReplaced_data();
    void refusedFileIsNeverReplaced();
    void refreshFollowsAnotherProgramsSealedVersion();
    void keysAreFoundThroughAnotherPathToTheFolder();
    void refreshTakesInAnotherCopysSaves();

private:
    QString m_file;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<const SealKeys> m_keys;
};

void TestSealedRegister::initTestCase()
{
    InitSealing();
    // SaveOneCard unlocks the register with this same passphrase in the child process; change both
    // together.
    m_keys = QuickSealKeys("korte alma 1984");
}

void TestSealedRegister::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_file = m_dir->filePath("chipnote.locked");
}

void TestSealedRegister::cleanup()
{
    // Some tests set no keys and one forgets them itself, so forgetting has to work for a file
    // that has none.
    ForgetRegisterKeys(m_file);
    QVERIFY(!RegisterKeysOf(m_file));
}

void TestSealedRegister::everyReadHandsOnThePlainBytes()
{
    const QByteArray plain = LargePlain();
    const QByteArray sealed = Seal(*m_keys, plain);
    WriteFixture(m_file, sealed);
    SetRegisterKeys(m_file, m_keys);
    QCOMPARE(ReadDataFile(m_file), plain);
    QCOMPARE(ReadFinalDataFile(m_file), plain);
    Gathered taken;
    QVERIFY(ReadFinalDataFileInParts(m_file, taken));
    QCOMPARE(taken.bytes, plain);
    QCOMPARE(ReadFileBytes(m_file), sealed); // reads change nothing
}

void TestSealedRegister::readWithoutKeysIsRefused()
{
    WriteFixture(m_file, Seal(*m_keys, DataFileOf({First})));
    Gathered taken;
    // With no keys set, the refusal is of the same kind as with the wrong ones, so callers need
    // not tell the two apart.
    QCOMPARE(RefusalOf([&] { ReadDataFile(m_file); }), Kind::WrongPassphrase);
    QCOMPARE(RefusalOf([&] { ReadFinalDataFile(m_file); }), Kind::WrongPassphrase);
    QCOMPARE(RefusalOf([&] { ReadFinalDataFileInParts(m_file, taken); }), Kind::WrongPassphrase);
    // The refusal comes before any part is handed on.
    QVERIFY(taken.bytes.isEmpty());
}

void TestSealedRegister::saveIsSealed()
{
    SetRegisterKeys(m_file, m_keys);
    const QList<RecordLine> lines{First, Second};
    FileIdentity written;
    QVERIFY(WriteDataFile(m_file, lines, &written));
    const QByteArray onDisk = ReadFileBytes(m_file);
    QVERIFY(LooksSealed(onDisk));
    // The sealed size follows from the plain size alone, so it can be worked out without sealing.
    QCOMPARE(onDisk.size(), Sealer::SealedSize(DataFileOf(lines).size()));
    QCOMPARE(Unseal(*m_keys, onDisk), DataFileOf(lines));
    // The identity reported by the save is that of the file now under the name; the guard below
    // relies on this.
    QCOMPARE(written, IdentityOf(m_file));

    // The runs form, guarded by the version merged, seals as well.
    const std::span<const RecordLine> run(lines.constData(), size_t(lines.size()));
    // The guard lets the save replace only the version named in merged. That is the file just
    // written, so this save goes through and updates written.
    SaveGuard guard;
    guard.merged = written;
    QVERIFY(WriteDataFile(m_file, LineRuns(&run, 1), &written, &guard));
    QCOMPARE(Unseal(*m_keys, ReadFileBytes(m_file)), DataFileOf(lines));
    QVERIFY(ReadFileBytes(m_file) != onDisk); // a new stream every save
    // An empty identity does not match the file that now exists, so the guarded save returns false
    // instead of replacing it.
    guard.merged = {};
    QVERIFY(!WriteDataFile(m_file, LineRuns(&run, 1), nullptr, &guard)); // not the one merged
}

void TestSealedRegister::sealedRegisterLoads()
{
    WriteFixture(m_file, Seal(*m_keys, DataFileOf({First, Second})));
    SetRegisterKeys(m_file, m_keys);
    CardRegister cards;
    cards.Open(m_file);
    QVERIFY(!cards.LoadFailed());
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{First, Second}));
}

void TestSealedRegister::savedCardsRoundTripAndNeverShowInTheClear()
{
    WriteFixture(m_file, Seal(*m_keys, DataFileOf({First})));
    SetRegisterKeys(m_file, m_keys);
    // The codes of all three cards are looked for from the start, whichever of them the register
    // holds at the time.
    const QList<QByteArray> secrets = CodesOf({First, Second, Third});
    const auto showsNone = [&] {
        const QByteArray onDisk = ReadFileBytes(m_file);
        for (const QByteArray &secret : secrets) {
            if (onDisk.contains(secret))
                return false;
        }
        // Missing codes alone would prove little, since an empty file has none either; the file
        // must also look sealed.
        return LooksSealed(onDisk);
    };
    {
        CardRegister cards;
        cards.Open(m_file);
        // SavedMerged returning false means that the register did not take its own last sealed
        // save for another program's version.
        QVERIFY(!SavedMerged(cards, Second));
        QVERIFY(showsNone());
        QVERIFY(!SavedMerged(cards, Third, cards.IndexOf(Second))); // edited
        QVERIFY(showsNone());
        // The register goes from First and Second to First and Third by the edit, then loses First
        // here and gets Second back, ending as Second and Third.
        cards.Delete(cards.IndexOf(First));
        QVERIFY(!SavedMerged(cards, Second));
        QVERIFY(showsNone());
        QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{Second, Third}));
    }
    QCOMPARE(Unseal(*m_keys, ReadFileBytes(m_file)), DataFileOf({Second, Third}));
    // A second register has only the file to go by, so this checks what was saved and not what the
    // first one held in memory.
    CardRegister again;
    again.Open(m_file);
    QCOMPARE(again.Store().Lines(), (QList<RecordLine>{Second, Third}));
}

void TestSealedRegister::refusedFileIsNeverReplaced_data()
{
    // The change column selects either what is done to the sealed bytes or which keys are set; the
    // kind is what every way of reading must then report.
    QTest::addColumn<QString>("change");
    QTest::addColumn<Kind>("kind");
    QTest::newRow("another passphrase") << "keys" << Kind::WrongPassphrase;
    QTest::newRow("no keys") << "none" << Kind::WrongPassphrase;
    QTest::newRow("byte of a chunk flipped") << "chunk" << Kind::Damaged;
    QTest::newRow("byte of the header flipped") << "header" << Kind::Damaged;
    QTest::newRow("cut short") << "cut" << Kind::Damaged;
    QTest::newRow("plain under the locked name") << "plain" << Kind::NotSealed;
    QTest::newRow("empty") << "empty" << Kind::NotSealed;
}

void TestSealedRegister::refusedFileIsNeverReplaced()
{
    QFETCH(QString, change);
    QFETCH(Kind, kind);
    QByteArray sealed = Seal(*m_keys, DataFileOf({First, Second}));
    // Flipping one bit with XOR always gives a different byte, whatever the random sealed bytes
    // happen to be.
    if (change == "chunk")
        sealed[sealed.size() - 20] = char(sealed.at(sealed.size() - 20) ^ 0x01);
    if (change == "header")
        sealed[40] = char(sealed.at(40) ^ 0x01);
    if (change == "cut")
        sealed.chop(1);
    if (change == "plain")
        sealed = DataFileOf({First, Second});
    if (change == "empty")
        sealed.clear();
    WriteFixture(m_file, sealed);
    // Only the first two rows go without the right keys. In the others the right keys are set, so
    // the refusal can only come from the bytes.
    if (change == "keys")
        SetRegisterKeys(m_file, QuickSealKeys("another passphrase"));
    else if (change != "none")
        SetRegisterKeys(m_file, m_keys);

    CardRegister cards;
    // Open throws, yet the object stays usable: it is empty, marked as failed, and refuses to
    // save, so an empty list cannot overwrite cards that were never read.
    QCOMPARE(RefusalOf([&] { cards.Open(m_file); }), kind);
    QVERIFY(cards.LoadFailed());
    QCOMPARE(cards.Count(), 0);
    QVERIFY_THROWS_EXCEPTION(UnreadDataFileError, cards.SaveCard(Third, -1));
    QCOMPARE(cards.MergeConflictCopies(), false);
    QCOMPARE(ReadFileBytes(m_file), sealed);

    // Read as a refresh reads it, the file is refused the same way.
    Gathered taken;
    QCOMPARE(RefusalOf([&] { ReadFinalDataFile(m_file); }), kind);
    QCOMPARE(RefusalOf([&] { ReadFinalDataFileInParts(m_file, taken); }), kind);
    QCOMPARE(ReadFileBytes(m_file), sealed);
}

void TestSealedRegister::refreshFollowsAnotherProgramsSealedVersion()
{
    WriteFixture(m_file, Seal(*m_keys, DataFileOf({First, Second})));
    SetRegisterKeys(m_file, m_keys);
    CardRegister cards;
    cards.Open(m_file);
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);

    // Lines added in order: read in parts against the base.
    const QByteArray appended = Seal(*m_keys, DataFileOf({First, Second, Third}));
    ReplaceFile(m_file, appended);
    cards.Refresh();
    // The spy's wait counts only signals that arrive while it runs, so Refresh must report through
    // the event loop and not before it returns.
    QVERIFY(refreshed.wait(10'000));
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{First, Second, Third}));
    QCOMPARE(ReadFileBytes(m_file), appended); // nothing written

    // A card gone: read and sorted whole.
    const QByteArray removed = Seal(*m_keys, DataFileOf({Third, First}));
    ReplaceFile(m_file, removed);
    cards.Refresh();
    QVERIFY(refreshed.wait(10'000));
    // The file holds Third before First; the store has them sorted, and the file itself is left in
    // its own order.
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{First, Third}));
    QCOMPARE(ReadFileBytes(m_file), removed);

    // A version the keys do not open leaves the store as it is, and is told.
    QSignalSpy lockedElsewhere(&cards, &CardRegister::lockedWithAnotherPassphrase);
    QCOMPARE(lockedElsewhere.size(), 0);
    const QByteArray foreign = Seal(*QuickSealKeys("another passphrase"), DataFileOf({Second}));
    ReplaceFile(m_file, foreign);
    cards.Refresh();
    // The refreshed signal ends a refused refresh too, so waiting for it does not mean that new
    // cards were taken in.
    QVERIFY(refreshed.wait(10'000));
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{First, Third}));
    QCOMPARE(ReadFileBytes(m_file), foreign);
    // This signal may come after refreshed, hence the retrying comparison.
    QTRY_COMPARE(lockedElsewhere.size(), 1);
}

void TestSealedRegister::keysAreFoundThroughAnotherPathToTheFolder()
{
    SetRegisterKeys(m_file, m_keys);
    QVERIFY(RegisterKeysOf(m_file) == m_keys);
    QVERIFY(LockedRegisterKeys() == m_keys);
    // The path is spelled differently but leads to the same file, so a plain comparison of strings
    // would miss the keys.
    QVERIFY(RegisterKeysOf(m_dir->path() + "/./chipnote.locked") == m_keys);
    // Its conflict copies are locked too; the plain register and the
    // history beside it are not.
    QVERIFY(RegisterKeysOf(m_dir->filePath(
                "chipnote.sync-conflict-20270102-101500-ABCDEF7.locked")) == m_keys);
    QVERIFY(!RegisterKeysOf(m_dir->filePath("chipnote.txt")));
    QVERIFY(!RegisterKeysOf(m_dir->filePath(".chipnote.locked.history")));
    QTemporaryDir other;
    // The same file name in another folder gets no keys; the folder counts as well.
    QVERIFY(!RegisterKeysOf(other.filePath("chipnote.locked")));
    ForgetRegisterKeys(m_file);
    QVERIFY(!LockedRegisterKeys());
}

// Another running copy saves cards one by one; this one follows each.
void TestSealedRegister::refreshTakesInAnotherCopysSaves()
{
    QList<RecordLine> lines;
    for (int i = 0; i < 20; ++i)
        lines.append("+36 30 55501" + QByteArray::number(10 + i) + ",1,2,3,4,5");
    std::sort(lines.begin(), lines.end());
    WriteFixture(m_file, Seal(*m_keys, DataFileOf(lines)));
    SetRegisterKeys(m_file, m_keys);
    CardRegister following;
    following.Open(m_file);
    QCOMPARE(following.Count(), 20);
    QSignalSpy refreshed(&following, &CardRegister::refreshed);
    for (int added = 1; added <= 3; ++added) {
        // The cards begin with +36 10, +36 20 and +36 30. The first two sort before the twenty
        // already there, and the third sorts after them, as 5550210 is greater than 5550129, so
        // both ends of the list are covered.
        const QString card = "+36 " + QString::number(10 * added) + " 5550210,1,2,3,4,5";
        // The child prints its word only after SaveCard has returned, so the new version is on
        // disk before the count is checked.
        QCOMPARE(
            RunSelfAsChild({}, {"CHIPNOTE_TEST_SAVE_INTO=" + m_file, "CHIPNOTE_TEST_CARD=" + card}),
            QStringLiteral("saved"));
        // Told by the watcher, as the program is.
        QTRY_COMPARE_WITH_TIMEOUT(following.Count(), 20 + added, 20'000);
    }
    // At least three, because one save may cause more than one refresh.
    QVERIFY(refreshed.size() >= 3);
}

// Child: saves one card into the locked register, as another running copy.
static int SaveOneCard(const QString &fileName, const QByteArray &card)
{
    // The child never runs initTestCase, so it has to prepare sealing and set the keys itself
    // before opening the register.
    InitSealing();
    SetRegisterKeys(fileName, UnlockKeys(fileName, SecretBytes::CopyOf("korte alma 1984")));
    CardRegister cards;
    cards.Open(fileName);
    cards.SaveCard(card, -1);
    std::printf("saved\n");
    return 0;
}

int main(int argc, char **argv)
{
    // Both paths need the application object, and the tests wait on signals that its event loop
    // delivers.
    QCoreApplication application(argc, argv);
    const QString saveInto = qEnvironmentVariable("CHIPNOTE_TEST_SAVE_INTO");
    // The variable is set only for the child, which saves its card and ends here; otherwise it
    // would run the whole test again and start children of its own.
    if (!saveInto.isEmpty())
        return SaveOneCard(saveInto, qgetenv("CHIPNOTE_TEST_CARD"));
    TestSealedRegister test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_sealedregister.moc"
