// The locked register as a whole: locking, unlocking for good and a new
// passphrase move the cards between files without losing one; plain
// versions and copies beside it are merged, copies sealed with another
// passphrase stay; and no file the program touches holds a code in the
// clear, also after saves killed part-way.
#include "quickseal.h"
#include "record/cardhistory.h"
#include "record/cardregister.h"
#include "record/copynames.h"
#include "record/datafile.h"
#include "record/lockedregister.h"
#include "record/recorderrors.h"
#include "record/registerseal.h"
#include "record/registerstamp.h"
#include "savedmerged.h"
#include "syscallfaults.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

constexpr char Passphrase[] = "korte alma 1984";

// Codes found in no sealed bytes or hex hash by chance.
const RecordLine First = "+36 20 5550101,48213,73904,31415926,27182818,8936301234567890123";
const RecordLine Second = "+36 30 5550202,61057,29486,16180339,14142135,8936701234567890456";
const RecordLine Third = "+36 70 5550303,90375,58219,57721566,69314718,8936201234567890789";
const RecordLine Fourth = "+36 20 5550404,13579,24680,30103000,47712125,8936501234567890321";

// The n-th card a killed child saves.
RecordLine ChildCard(int n)
{
    return QByteArray("+36 1 55" + QByteArray::number(70000 + n) + ",7" +
                      QByteArray::number(1000 + n) + ",6" + QByteArray::number(1000 + n) + ",5" +
                      QByteArray::number(1000000 + n) + ",4" + QByteArray::number(1000000 + n) +
                      ",89363" + QByteArray::number(100000000 + n));
}

// Every regular file below the folder that holds one of the codes, with the code.
// (Hashes and times are hex or decimal digits without commas.)
QStringList FilesShowing(const QString &folder, const QList<QByteArray> &codes)
{
    QStringList showing;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QByteArray bytes = ReadFileBytes(path);
        for (const QByteArray &code : codes) {
            // A short code is sought as a field: five digits turn up in any
            // clock reading of the history.
            if (code.size() >= 8 ? bytes.contains(code)
                                 : bytes.contains(',' + code) || bytes.contains(code + ',')) {
                showing.append(path + ": " + QString::fromLatin1(code));
                break;
            }
        }
    }
    return showing;
}

int FileCount(const QString &folder)
{
    int count = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    for (; files.hasNext(); files.next())
        ++count;
    return count;
}

// The hashes a plain register would keep beside it for the cards.
QList<QByteArray> UnkeyedHashesOf(const QList<RecordLine> &lines, const QString &lockedFile)
{
    const std::shared_ptr<const SealKeys> keys = LockedRegisterKeys();
    ForgetRegisterKeys(lockedFile);
    QList<QByteArray> hashes;
    for (const RecordLine &line : lines)
        hashes.append(CardHistory::KeyOf(line));
    hashes.append(RegisterStamp::Of(lines).Key().mid(16));
    SetRegisterKeys(lockedFile, keys);
    return hashes;
}

// The first line of a child's output that starts with `start`, waited for.
bool WaitForLine(QProcess &child, const QByteArray &start)
{
    while (true) {
        while (child.canReadLine()) {
            if (child.readLine().startsWith(start))
                return true;
        }
        if (child.state() == QProcess::NotRunning || !child.waitForReadyRead(60'000))
            return false;
    }
}

} // namespace

Q_DECLARE_METATYPE(SyscallFault)

class TestLockedRegister : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void lockLeavesNoCodeInTheClear();
    void hashesBesideItAreKeyed();
    void unlockForGoodWritesThePlainRegister();
    void unlockThatFailsKeepsTheLockedRegister_data();
    void unlockThatFailsKeepsTheLockedRegister();
    void newPassphraseSealsItAnew();
    void moveRefusedWhenAFileChangedMeanwhile_data();
    void moveRefusedWhenAFileChangedMeanwhile();
    void registerToOpenIsTheLockedOne();
    void unlockKeysRefuseWhatTheyCannotOpen_data();
    void unlockKeysRefuseWhatTheyCannotOpen();
    void plainVersionsBesideItAreMergedAndRemoved();
    void copyOfAnotherPassphraseStaysAndIsTold();
    void killedSavesLeaveNoCodeInTheClear();
    void closedLockedRegisterLeavesNoCardInMemory();

private:
    // A locked register holding the cards, its keys set.
    void MakeLocked(const QList<RecordLine> &lines);
    QString Path(const QString &name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_plain;
    QString m_locked;
    std::shared_ptr<const SealKeys> m_keys;
};

void TestLockedRegister::initTestCase()
{
    InitSealing();
    m_keys = QuickSealKeys(Passphrase);
}

void TestLockedRegister::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // What this machine keeps is searched with the register.
    qputenv("XDG_STATE_HOME", QFile::encodeName(Path("state")));
    m_plain = Path("chipnote.txt");
    m_locked = Path("chipnote.locked");
}

void TestLockedRegister::cleanup()
{
    DisarmSyscallFault();
    ForgetRegisterKeys(m_locked);
}

void TestLockedRegister::MakeLocked(const QList<RecordLine> &lines)
{
    WriteFixture(m_plain, DataFileOf(lines));
    QVERIFY(LockRegister(m_plain, lines, IdentityOf(m_plain), m_keys));
}

void TestLockedRegister::lockLeavesNoCodeInTheClear()
{
    const QList<QByteArray> codes = CodesOf({First, Second, Third, Fourth});
    WriteFixture(m_plain, DataFileOf({First, Second}));
    QList<RecordLine> lines;
    {
        CardRegister cards;
        cards.Open(m_plain);
        QVERIFY(!SavedMerged(cards, Third));
        lines = cards.Store().Lines();
        // The plain register keeps codes beside it too (its own version):
        // the search finds them.
        QTRY_VERIFY_WITH_TIMEOUT(!FilesShowing(Path("state"), codes).isEmpty(), 30'000);
    }
    QVERIFY(QFile::exists(CardHistoryFileName(m_plain)));

    QVERIFY(LockRegister(m_plain, lines, IdentityOf(m_plain), m_keys));
    QVERIFY(RegisterKeysOf(m_locked) == m_keys);
    QVERIFY(!QFile::exists(m_plain));
    QVERIFY(!QFile::exists(CardHistoryFileName(m_plain)));
    QCOMPARE(Unseal(*m_keys, ReadFileBytes(m_locked)), DataFileOf({First, Second, Third}));
    QCOMPARE(FilesShowing(m_dir->path(), codes), QStringList());

    // Used as a register, its history and own version are kept locked.
    CardRegister cards;
    cards.Open(m_locked);
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{First, Second, Third}));
    QVERIFY(!SavedMerged(cards, Fourth));
    cards.Delete(cards.IndexOf(First));
    QVERIFY(!SavedMerged(cards, Second, cards.IndexOf(Second)));
    QVERIFY(QFile::exists(CardHistoryFileName(m_locked)));
    QTRY_VERIFY_WITH_TIMEOUT(FileCount(Path("state")) >= 2, 30'000); // the own version
    QCOMPARE(FilesShowing(m_dir->path(), codes), QStringList());
}

void TestLockedRegister::hashesBesideItAreKeyed()
{
    MakeLocked({First, Second});
    CardRegister cards;
    cards.Open(m_locked);
    QVERIFY(!SavedMerged(cards, Third));
    cards.Delete(cards.IndexOf(First));
    QVERIFY(!SavedMerged(cards, Fourth));
    const QList<RecordLine> all{First, Second, Third, Fourth};
    const QByteArray history = ReadFileBytes(CardHistoryFileName(m_locked));
    // Its events are there, under keyed hashes.
    for (const RecordLine &line : {First, Third, Fourth})
        QVERIFY(history.contains(m_keys->CardKeyOf(line)));
    QCOMPARE(ReadCardHistory(m_locked).Latest(First), CardHistory::Event::Deleted);
    QTRY_VERIFY_WITH_TIMEOUT(FileCount(Path("state")) >= 2, 30'000);
    // No hash a guess could be checked against: not a card's, not a version's.
    const QList<QByteArray> unkeyed = UnkeyedHashesOf(all, m_locked) +
                                      UnkeyedHashesOf({Second, Third}, m_locked) +
                                      UnkeyedHashesOf({Second, Third, Fourth}, m_locked);
    QCOMPARE(FilesShowing(m_dir->path(), unkeyed), QStringList());
}

void TestLockedRegister::unlockForGoodWritesThePlainRegister()
{
    MakeLocked({First, Second});
    {
        CardRegister cards;
        cards.Open(m_locked);
        QVERIFY(!SavedMerged(cards, Third));
    }
    QVERIFY(QFile::exists(CardHistoryFileName(m_locked)));
    const QList<RecordLine> lines{First, Second, Third};
    QVERIFY(UnlockRegisterForGood(m_locked, lines, IdentityOf(m_locked)));
    QCOMPARE(ReadFileBytes(m_plain), DataFileOf(lines));
    QVERIFY(!QFile::exists(m_locked));
    QVERIFY(!QFile::exists(CardHistoryFileName(m_locked)));
    QVERIFY(!LockedRegisterKeys());
    CardRegister cards;
    cards.Open(m_plain);
    QCOMPARE(cards.Store().Lines(), lines);
}

void TestLockedRegister::unlockThatFailsKeepsTheLockedRegister_data()
{
    QTest::addColumn<SyscallFault>("fault");
    QTest::newRow("write fails") << SyscallFault::Write;
    QTest::newRow("sync fails") << SyscallFault::Fdatasync;
    QTest::newRow("rename fails") << SyscallFault::Rename;
}

// The locked file goes only once the plain one is on disk.
void TestLockedRegister::unlockThatFailsKeepsTheLockedRegister()
{
    QFETCH(SyscallFault, fault);
    MakeLocked({First, Second});
    const QByteArray locked = ReadFileBytes(m_locked);
    ArmSyscallFault(fault, EIO, 1, 1000);
    QVERIFY_THROWS_EXCEPTION(
        RecordFileError, UnlockRegisterForGood(m_locked, {First, Second}, IdentityOf(m_locked)));
    DisarmSyscallFault();
    QCOMPARE(ReadFileBytes(m_locked), locked);
    QVERIFY(!QFile::exists(m_plain));
    QVERIFY(RegisterKeysOf(m_locked) == m_keys);
}

void TestLockedRegister::newPassphraseSealsItAnew()
{
    MakeLocked({First});
    {
        CardRegister cards;
        cards.Open(m_locked);
        QVERIFY(!SavedMerged(cards, Second));
    }
    const std::shared_ptr<const SealKeys> renewed = QuickSealKeys("uj jelmondat");
    QVERIFY(ChangePassphrase(m_locked, {First, Second}, IdentityOf(m_locked), renewed));
    QVERIFY(RegisterKeysOf(m_locked) == renewed);
    const QByteArray onDisk = ReadFileBytes(m_locked);
    QCOMPARE(Unseal(*renewed, onDisk), DataFileOf({First, Second}));
    QVERIFY_THROWS_EXCEPTION(SealError, Unseal(*m_keys, onDisk));
    // Its hashes were the old passphrase's: the history starts anew.
    QVERIFY(!QFile::exists(CardHistoryFileName(m_locked)));
    QVERIFY_THROWS_EXCEPTION(SealError, UnlockKeys(m_locked, SecretBytes::CopyOf(Passphrase)));
    QVERIFY(
        UnlockKeys(m_locked, SecretBytes::CopyOf("uj jelmondat"))->Fit(SealHeader::Read(onDisk)));
    CardRegister cards;
    cards.Open(m_locked);
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{First, Second}));
}

void TestLockedRegister::moveRefusedWhenAFileChangedMeanwhile_data()
{
    QTest::addColumn<QString>("move");
    QTest::newRow("lock, the plain register changed") << "lock";
    QTest::newRow("lock, a locked one appeared") << "lock over";
    QTest::newRow("unlock, the locked register changed") << "unlock";
    QTest::newRow("unlock, a plain one appeared") << "unlock over";
    QTest::newRow("new passphrase, the locked register changed") << "renew";
}

// Nothing on disk changes, and the keys stay as they were.
void TestLockedRegister::moveRefusedWhenAFileChangedMeanwhile()
{
    QFETCH(QString, move);
    const bool locking = move.startsWith("lock");
    if (locking)
        WriteFixture(m_plain, DataFileOf({First}));
    else
        MakeLocked({First});
    const FileIdentity read = IdentityOf(locking ? m_plain : m_locked);
    if (move == "lock" || move == "unlock over")
        WriteFixture(m_plain, DataFileOf({First, Second}));
    if (move == "lock over" || move == "unlock" || move == "renew")
        WriteFixture(m_locked, Seal(*m_keys, DataFileOf({First, Third})));
    const QByteArray plainBefore = ReadFileBytes(m_plain);
    const QByteArray lockedBefore = ReadFileBytes(m_locked);
    const std::shared_ptr<const SealKeys> keysBefore = LockedRegisterKeys();

    bool moved = true;
    if (locking)
        moved = LockRegister(m_plain, {First}, read, QuickSealKeys("masik"));
    else if (move == "renew")
        moved = ChangePassphrase(m_locked, {First}, read, QuickSealKeys("masik"));
    else
        moved = UnlockRegisterForGood(m_locked, {First}, read);
    QVERIFY(!moved);
    QCOMPARE(ReadFileBytes(m_plain), plainBefore);
    QCOMPARE(ReadFileBytes(m_locked), lockedBefore);
    QVERIFY(LockedRegisterKeys() == keysBefore);
}

void TestLockedRegister::registerToOpenIsTheLockedOne()
{
    QCOMPARE(RegisterFileToOpen(m_plain), m_plain);
    WriteFixture(m_plain, DataFileOf({First}));
    QCOMPARE(RegisterFileToOpen(m_plain), m_plain);
    WriteFixture(m_locked, Seal(*m_keys, DataFileOf({Second})));
    QCOMPARE(RegisterFileToOpen(m_plain), m_locked);
    QCOMPARE(LockedFileNameFor(m_plain), m_locked);
    QCOMPARE(PlainFileNameFor(m_locked), m_plain);
    QVERIFY(IsLockedFileName(m_locked));
    QVERIFY(!IsLockedFileName(m_plain));
}

void TestLockedRegister::unlockKeysRefuseWhatTheyCannotOpen_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("passphrase");
    QTest::addColumn<int>("kind");
    const QByteArray sealed = Seal(*m_keys, DataFileOf({First}));
    QByteArray flipped = sealed;
    flipped[20] = char(flipped.at(20) ^ 0x04);
    QTest::newRow("another passphrase")
        << sealed << QByteArray("masik") << int(SealError::Kind::WrongPassphrase);
    QTest::newRow("empty passphrase")
        << sealed << QByteArray() << int(SealError::Kind::EmptyPassphrase);
    QTest::newRow("header changed")
        << flipped << QByteArray(Passphrase) << int(SealError::Kind::Damaged);
    QTest::newRow("cut in its header")
        << sealed.left(60) << QByteArray(Passphrase) << int(SealError::Kind::Damaged);
    QTest::newRow("a plain register")
        << DataFileOf({First}) << QByteArray(Passphrase) << int(SealError::Kind::NotSealed);
}

void TestLockedRegister::unlockKeysRefuseWhatTheyCannotOpen()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, passphrase);
    QFETCH(int, kind);
    WriteFixture(m_locked, bytes);
    try {
        UnlockKeys(m_locked, SecretBytes::CopyOf(passphrase));
        QFAIL("opened");
    } catch (const SealError &error) {
        QCOMPARE(int(error.GetKind()), kind);
    }
    QCOMPARE(ReadFileBytes(m_locked), bytes);
    QVERIFY_THROWS_EXCEPTION(EFOpenError,
                             UnlockKeys(Path("missing.locked"), SecretBytes::CopyOf(Passphrase)));
}

void TestLockedRegister::plainVersionsBesideItAreMergedAndRemoved()
{
    MakeLocked({First});
    CardRegister cards;
    cards.Open(m_locked);
    QSignalSpy plainMerged(&cards, &CardRegister::plainVersionsMerged);
    // An older version saved the plain register, and a sync tool left a
    // conflict copy of it.
    WriteFixture(m_plain, DataFileOf({First, Second}));
    const QString plainCopy = Path("chipnote.sync-conflict-20270102-101500-ABCDEF7.txt");
    WriteFixture(plainCopy, DataFileOf({Third}));
    QVERIFY(cards.MergeConflictCopies());
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{First, Second, Third}));
    QVERIFY(!QFile::exists(m_plain));
    QVERIFY(!QFile::exists(plainCopy));
    QCOMPARE(Unseal(*m_keys, ReadFileBytes(m_locked)), DataFileOf({First, Second, Third}));
    QVERIFY(plainMerged.wait(10'000));
    QStringList names = plainMerged.first().first().toStringList();
    for (QString &name : names)
        name = QFileInfo(name).fileName();
    names.sort();
    QCOMPARE(names,
             (QStringList{"chipnote.sync-conflict-20270102-101500-ABCDEF7.txt", "chipnote.txt"}));
    QCOMPARE(FilesShowing(m_dir->path(), CodesOf({First, Second, Third})), QStringList());

    // Beside a plain register, its copies are no plain versions of a locked one.
    QVERIFY(PlainCopiesBeside(Path("other/chipnote.txt")).isEmpty());
}

void TestLockedRegister::copyOfAnotherPassphraseStaysAndIsTold()
{
    MakeLocked({First});
    CardRegister cards;
    cards.Open(m_locked);
    QSignalSpy lockedElsewhere(&cards, &CardRegister::copiesLockedElsewhere);
    const QString foreign = Path("chipnote.sync-conflict-20270102-101500-ABCDEF7.locked");
    const QString ours = Path("chipnote (conflicted copy 2027-01-02 101500).locked");
    const QByteArray foreignBytes =
        Seal(*QuickSealKeys("a masik gep jelmondata"), DataFileOf({Second}));
    WriteFixture(foreign, foreignBytes);
    WriteFixture(ours, Seal(*m_keys, DataFileOf({Third})));
    QVERIFY(cards.MergeConflictCopies());
    QCOMPARE(cards.Store().Lines(), (QList<RecordLine>{First, Third}));
    QVERIFY(!QFile::exists(ours));
    QCOMPARE(ReadFileBytes(foreign), foreignBytes);
    QVERIFY(lockedElsewhere.wait(10'000));
    QCOMPARE(lockedElsewhere.first().first().toStringList().size(), 1);
    QVERIFY(lockedElsewhere.first().first().toStringList().first().endsWith(
        "chipnote.sync-conflict-20270102-101500-ABCDEF7.locked"));
    // Told once; a save later leaves it as it is.
    QVERIFY(!SavedMerged(cards, Fourth));
    QCoreApplication::processEvents();
    QCOMPARE(lockedElsewhere.size(), 1);
    QCOMPARE(ReadFileBytes(foreign), foreignBytes);
}

// A child saves card after card into the locked register and is killed at
// a random moment, over and over. Every card it said it saved is there,
// the register opens whole, and no file holds a code in the clear.
void TestLockedRegister::killedSavesLeaveNoCodeInTheClear()
{
    MakeLocked({First});
    QList<RecordLine> saved{First};
    QList<RecordLine> written{First}; // with those whose save was killed
    QRandomGenerator random(20270102);
    int next = 0;
    for (int round = 0; round < 12; ++round) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("CHIPNOTE_TEST_LOCKED_REGISTER", m_locked);
        environment.insert("CHIPNOTE_TEST_FIRST_CARD", QString::number(next));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted(60'000));
        const int savesBeforeKill = int(random.bounded(1, 4));
        for (int i = 0; i < savesBeforeKill; ++i) {
            QVERIFY2(WaitForLine(child, "saved"), child.readAllStandardError().constData());
            saved.append(ChildCard(next));
            written.append(ChildCard(next++));
        }
        // Somewhere in the next save.
        QThread::usleep(random.bounded(0, 4000));
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(60'000));
        written.append(ChildCard(next++)); // under way: there or not
        const QStringList showing = FilesShowing(m_dir->path(), CodesOf(written));
        QVERIFY2(showing.isEmpty(), qPrintable(showing.join(u"; ")));
    }
    CardRegister cards;
    cards.Open(m_locked);
    for (const RecordLine &line : saved)
        QVERIFY2(cards.IndexOf(line) >= 0, line.constData());
    QVERIFY(!SavedMerged(cards, Fourth));
    QCOMPARE(FilesShowing(m_dir->path(), CodesOf(written + QList<RecordLine>{Fourth})),
             QStringList());
}

// A closed locked register's cards are zeroed where they lie, before the
// memory is freed (its store's and base's lines): only in buffers no copy
// held elsewhere shares.
void TestLockedRegister::closedLockedRegisterLeavesNoCardInMemory()
{
    const auto fresh = [](const RecordLine &line) {
        return QByteArray(line.constData(), line.size());
    };
    const auto zeros = [](const RecordLine &line) { return QByteArray(line.size(), '\0'); };
    QList<RecordLine> store{fresh(First), fresh(Second), fresh(Third)};
    QList<RecordLine> base = store;
    base.append(fresh(Fourth)); // the lists' own elements now, sharing the buffers
    const RecordLine keptElsewhere = store[2];
    WipeLinesHeldOnlyBy({&store, &base});
    QCOMPARE(store[0], zeros(First));
    QCOMPARE(base[1], zeros(Second));
    QCOMPARE(base[3], zeros(Fourth));
    QCOMPARE(store[2], Third);
    QCOMPARE(keptElsewhere, Third);

    // Two lists sharing their elements count them once.
    QList<RecordLine> one{fresh(First)};
    const QList<RecordLine> same = one;
    WipeLinesHeldOnlyBy({&one, &same});
    QCOMPARE(same[0], zeros(First));

    // Memory not the line's own is left.
    const RecordLine constant = fresh(First);
    QList<RecordLine> raw{QByteArray::fromRawData(constant.constData(), constant.size())};
    WipeLinesHeldOnlyBy({&raw});
    QCOMPARE(constant, First);
}

// Child: opens the locked register with the test's passphrase and saves
// cards from CHIPNOTE_TEST_FIRST_CARD on, saying each, until killed.
static int SaveUntilKilled(const QString &fileName, int first)
{
    InitSealing();
    SetRegisterKeys(fileName, UnlockKeys(fileName, SecretBytes::CopyOf(Passphrase)));
    CardRegister cards;
    cards.Open(fileName);
    for (int n = first;; ++n) {
        cards.SaveCard(ChildCard(n), -1);
        std::printf("saved %d\n", n);
        std::fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString lockedFile = qEnvironmentVariable("CHIPNOTE_TEST_LOCKED_REGISTER");
    if (!lockedFile.isEmpty())
        return SaveUntilKilled(lockedFile,
                               qEnvironmentVariableIntValue("CHIPNOTE_TEST_FIRST_CARD"));
    TestLockedRegister test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lockedregister.moc"
