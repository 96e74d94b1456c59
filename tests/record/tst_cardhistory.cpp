// The cards' history beside the register: events join by the latest one of
// each card, in any order; the file is the owner's, holds no values, and
// takes in nothing that is not plainly its own.
#include "record/cardhistory.h"
#include "record/conflictcopies.h"
#include "record/datafile.h"
#include "record/recordcollation.h"
#include "record/recorderrors.h"
#include "record/registermerge.h"
#include "syscallfaults.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using Event = CardHistory::Event;

namespace {

// In milliseconds, the unit of the event times.
constexpr qint64 Day = 24 * 60 * 60 * 1000;
// Event times in the file tests: recent, so none is dropped as old.
const qint64 T = CardHistory::Now();

// The arguments of one Record() call, kept as an aggregate so that a test can list events as plain
// {line, event, time} braces.
struct Recorded
{
    RecordLine line;
    Event event;
    qint64 time;
};

CardHistory HistoryOf(std::initializer_list<Recorded> events)
{
    CardHistory history;
    for (const Recorded &each : events)
        history.Record(each.line, each.event, each.time);
    return history;
}

} // namespace

class TestCardHistory : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void latestEventCounts_data();
    void latestEventCounts();
    void joinIsTheSameInAnyOrder();
    void fileHoldsNoValuesAndReadsBack();
    void unreadableLinesArePassedOver();
    void hostileTimesDoNotOutlastOurEvent_data();
    void hostileTimesDoNotOutlastOurEvent();
    void onlyTheLatestVersionsAreKept();
    void sizeBoundKeepsTheLatestEventsAndTheCards();
    void cutInASmallHistoryIsPassedOver();
    void oldEventsAreDropped();
    void clockFarAheadDropsNothingOthersNeed_data();
    void clockFarAheadDropsNothingOthersNeed();
    void savedFileIsTheOwnersAndJoinsWhatIsThere();
    void conflictCopiesAreJoinedAndRemoved();
    void foreignFilesAreNotTakenIn();
    void versionPutThereDuringTheSaveIsJoined();
    void leftoversOfAKilledSaveGo();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Spelled out here rather than taken from CardHistoryFileName(), so that
    // savedFileIsTheOwnersAndJoinsWhatIsThere() can check that function against it. The other file
    // tests rely on the same name.
    QString HistoryFile() const { return path(".chipnote.txt.history"); }
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

// Qt Test runs this before each test function and each data row. Replacing m_dir destroys the
// previous QTemporaryDir and its files with it, so no history or conflict copy carries over into
// the next test.
void TestCardHistory::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_file = path("chipnote.txt");
    WriteFixture(m_file, "a,1,2,3,4,5\r\n");
}

// Each pair of events appears in both orders, so a history that simply kept the last one told
// would fail: {7, -5} tells the deletion last, yet the save at 7 is later and wins. When the times
// are equal, the save wins in either order.
void TestCardHistory::latestEventCounts_data()
{
    QTest::addColumn<QList<int>>("events"); // +t saved at t, -t deleted at t
    QTest::addColumn<int>("latest");        // +1 saved, -1 deleted, 0 none
    QTest::newRow("none") << QList<int>{} << 0;
    QTest::newRow("deleted") << QList<int>{-5} << -1;
    QTest::newRow("deleted, then saved again") << QList<int>{-5, 7} << 1;
    QTest::newRow("saved again, told first") << QList<int>{7, -5} << 1;
    QTest::newRow("saved, then deleted") << QList<int>{5, -7} << -1;
    QTest::newRow("at the same time: saved") << QList<int>{-5, 5} << 1;
    QTest::newRow("same time, other order") << QList<int>{5, -5} << 1;
}

void TestCardHistory::latestEventCounts()
{
    QFETCH(QList<int>, events);
    QFETCH(int, latest);
    CardHistory history;
    // The sign carries the event and the absolute value its time: -5 becomes Deleted at 5, and 7
    // becomes Saved at 7. A 0 would count as a deletion, so the rows do not use it.
    for (const int event : events)
        history.Record("x,1,2,3,4,5", event > 0 ? Event::Saved : Event::Deleted, std::abs(event));
    const std::optional<Event> found = history.Latest("x,1,2,3,4,5");
    QCOMPARE(found ? (*found == Event::Saved ? 1 : -1) : 0, latest);
    // Another card, or the same phone number with other codes, is another card.
    QVERIFY(!history.Latest("x,1,2,3,4,6"));
}

// The two machines disagree on two cards. For "a" the save at 30 beats the deletion at 10, and for
// "b" the save at 20 beats the deletion at 5, so the winner comes once from each side. "c" is
// known to one history alone and must survive the join.
void TestCardHistory::joinIsTheSameInAnyOrder()
{
    const CardHistory a =
        HistoryOf({{"a,1,,,,", Event::Deleted, 10}, {"b,2,,,,", Event::Saved, 20}});
    const CardHistory b =
        HistoryOf({{"a,1,,,,", Event::Saved, 30}, {"b,2,,,,", Event::Deleted, 5}});
    const CardHistory c = HistoryOf({{"c,3,,,,", Event::Deleted, 1}});
    CardHistory abc = a;
    abc.Join(b);
    abc.Join(c);
    CardHistory cba = c;
    cba.Join(b);
    cba.Join(a);
    cba.Join(a); // again: nothing changes
    // Comparing bytes also requires the written lines to come out in an order that does not depend
    // on how the histories were joined. The time 40 is later than every event here.
    QCOMPARE(abc.ToBytes(40), cba.ToBytes(40));
    QCOMPARE(abc.Size(), 3);
    QCOMPARE(abc.Latest("a,1,,,,"), Event::Saved);
    QCOMPARE(abc.Latest("b,2,,,,"), Event::Saved);
    QCOMPARE(abc.Latest("c,3,,,,"), Event::Deleted);
}

void TestCardHistory::fileHoldsNoValuesAndReadsBack()
{
    const qint64 now = CardHistory::Now();
    const CardHistory history =
        HistoryOf({{"+36301234567,1234,5678,12345678,87654321,8936", Event::Deleted, now - 1},
                   {"+36309999999,4321,8765,11112222,33334444,8936", Event::Saved, now}});
    const QByteArray bytes = history.ToBytes(now);
    for (const char *value : {"36301234567", "1234", "5678", "12345678", "8936", "4321"})
        QVERIFY2(!bytes.contains(value), value);
    QVERIFY(bytes.startsWith("chipnote card history 1\n"));
    const CardHistory read = CardHistory::Parse(bytes);
    // Writing again what was read must give the same bytes, so neither the keys nor the times may
    // change on the way.
    QCOMPARE(read.ToBytes(now), bytes);
    QCOMPARE(read.Latest("+36301234567,1234,5678,12345678,87654321,8936"), Event::Deleted);
    // With an editor's CR LF line ends, the same.
    QCOMPARE(CardHistory::Parse(QByteArray(bytes).replace("\n", "\r\n")).ToBytes(now), bytes);
}

void TestCardHistory::unreadableLinesArePassedOver()
{
    // A well-formed key: 32 lower-case hex digits. Each line built on it below therefore has just
    // the one defect named beside it.
    const QByteArray key(32, 'a');
    // The garbage line needs its length, 11, given explicitly, because it begins with a NUL at
    // which a plain C string would end. The good line comes last, so it also shows that reading
    // goes on after the bad ones.
    const QByteArray bytes = "chipnote card history 1\n"
                             "x " +
                             key +
                             " 5\n" // no such event
                             "d " +
                             key.left(31) +
                             " 5\n" // short key
                             "d " +
                             key.toUpper() +
                             " 5\n" // not lower-case hex
                             "d " +
                             key +
                             " -5\n" // time before 1970
                             "d " +
                             key +
                             " 5x\n" // not a number
                             "d " +
                             key + "\n" // no time
                             + QByteArray("\0\xff garbage\n", 11) + "s " + QByteArray(32, 'b') +
                             " 7"; // no last line end
    const CardHistory history = CardHistory::Parse(bytes);
    QCOMPARE(history.Size(), 1);
    // The surviving event was read without a line end and is written with one. The 8 is just after
    // its time, 7.
    QCOMPARE(history.ToBytes(8), "chipnote card history 1\ns " + QByteArray(32, 'b') + " 7\n");
}

void TestCardHistory::hostileTimesDoNotOutlastOurEvent_data()
{
    QTest::addColumn<QByteArray>("time"); // of the peer's "saved"
    QTest::newRow("largest 64-bit number") << QByteArray("9223372036854775807");
    QTest::newRow("just after the year 9999") << QByteArray("253402300800000");
    QTest::newRow("the year 3000") << QByteArray("32503680000000");
    QTest::newRow("the last moment of 9999") << QByteArray("253402300799998");
}

// A peer's history dates a card's "saved" far ahead, or beyond any clock:
// the deletion made here after reading it is the card's latest event, and
// stays so once written and read back.
void TestCardHistory::hostileTimesDoNotOutlastOurEvent()
{
    QFETCH(QByteArray, time);
    const RecordLine card = "Béla,1234,5678,12345678,87654321,8936";
    const QByteArray key =
        QCryptographicHash::hash(card, QCryptographicHash::Sha256).left(16).toHex();
    CardHistory joined =
        CardHistory::Parse("chipnote card history 1\ns " + key + ' ' + time + '\n');
    CardHistory own;
    own.Record(card, CardHistory::Event::Deleted);
    joined.JoinOwn(own);
    QCOMPARE(joined.Latest(card), CardHistory::Event::Deleted);
    QCOMPARE(CardHistory::Parse(joined.ToBytes()).Latest(card), CardHistory::Event::Deleted);
}

// Events that wait in memory for a history that cannot be written: every
// card's stays, of the versions only the latest.
void TestCardHistory::onlyTheLatestVersionsAreKept()
{
    CardHistory history;
    history.Record("a,1", Event::Deleted, T);
    history.Record("b,2", Event::Saved, T + 1);
    for (int i = 0; i < 40; ++i)
        history.RecordVersion(RegisterStamp::Of({"v" + QByteArray::number(i)}), T + 10 + i);
    history.KeepLatestVersions(16);
    QCOMPARE(history.Size(), 18);
    QVERIFY(history.KnowsVersion(RegisterStamp::Of({"v39"})));
    QVERIFY(history.KnowsVersion(RegisterStamp::Of({"v24"})));
    QVERIFY(!history.KnowsVersion(RegisterStamp::Of({"v23"})));
    QCOMPARE(history.Latest("a,1"), Event::Deleted);
    QCOMPARE(history.Latest("b,2"), Event::Saved);
}

// Over its size bound, the history keeps the latest cards' events. A
// deletion no later than those it dropped no longer counts, here nor joined
// with a machine whose history still holds it: a later "saved" of its card
// may be among those dropped, so the card is kept.
void TestCardHistory::sizeBoundKeepsTheLatestEventsAndTheCards()
{
    const auto card = [](int i) { return "c" + QByteArray::number(i) + ",1,,,,"; };
    const auto eventOf = [](int i) { return i % 2 ? Event::Saved : Event::Deleted; };
    CardHistory history;
    for (int i = 0; i < 80; ++i)
        history.Record(card(i), eventOf(i), T + i);
    history.Record("x,1,,,,", Event::Saved, T + 5);
    history.RecordVersion(RegisterStamp::Of({"v"}), T);
    history.KeepLatestCardEvents(50);
    QVERIFY(history.ToBytes(T + 100).contains("\nc 00000000000000000000000000000000 "));
    const CardHistory &read = history; // read back, a cut counts from the bound on
    QCOMPARE(read.Size(), 51);
    QVERIFY(read.KnowsVersion(RegisterStamp::Of({"v"})));
    for (int i = 0; i < 80; ++i)
        QCOMPARE(read.Latest(card(i)), i >= 30 ? std::optional(eventOf(i)) : std::nullopt);
    CardHistory joined = HistoryOf({{"x,1,,,,", Event::Deleted, T + 2},
                                    {card(12), Event::Deleted, T + 12},
                                    {card(41), Event::Deleted, T + 90}});
    joined.Join(read);
    QVERIFY(!joined.Latest("x,1,,,,"));
    QVERIFY(!joined.Latest(card(12)));
    QCOMPARE(joined.Latest(card(41)), Event::Deleted); // after the cut: it counts
    const RecordCollation collation(QLocale(QLocale::Hungarian, QLocale::Hungary));
    QCOMPARE(MergeConflictCopy({"a,1,,,,", "x,1,,,,"}, {"a,1,,,,"}, joined, collation),
             (QList<RecordLine>{"a,1,,,,", "x,1,,,,"}));
}

// A cut read from a history far below the bound (garbage, or a peer's that
// would void every deletion of every machine) is passed over.
void TestCardHistory::cutInASmallHistoryIsPassedOver()
{
    const CardHistory peer = CardHistory::Parse(
        "chipnote card history 1\nc 00000000000000000000000000000000 253402300799999\n");
    CardHistory joined = HistoryOf({{"a,1,,,,", Event::Deleted, T}});
    joined.Join(peer);
    QCOMPARE(joined.Latest("a,1,,,,"), Event::Deleted);
    QVERIFY(!CardHistory::Parse(joined.ToBytes(T + 1)).ToBytes(T + 1).contains("\nc "));
}

void TestCardHistory::oldEventsAreDropped()
{
    // A made-up present, so the result does not depend on the clock. The two events lie one day to
    // either side of the limit, KeepDays before it.
    const qint64 now = 1000 * Day;
    const CardHistory history =
        HistoryOf({{"old,1,,,,", Event::Deleted, now - (CardHistory::KeepDays + 1) * Day},
                   {"kept,1,,,,", Event::Deleted, now - (CardHistory::KeepDays - 1) * Day}});
    const CardHistory read = CardHistory::Parse(history.ToBytes(now));
    QVERIFY(!read.Latest("old,1,,,,"));
    QCOMPARE(read.Latest("kept,1,,,,"), Event::Deleted);
}

void TestCardHistory::clockFarAheadDropsNothingOthersNeed_data()
{
    QTest::addColumn<QList<qint64>>("machines"); // each one's clock as it last wrote
    QTest::addColumn<qint64>("now");             // this machine's clock
    QTest::addColumn<qint64>("eventTime");
    QTest::addColumn<bool>("kept");
    const qint64 t = 2000 * Day;
    const qint64 ahead = t + 401 * Day;
    QTest::newRow("this clock 401 days ahead")
        << QList<qint64>{t, ahead} << ahead << t - 10 * Day << true;
    QTest::newRow("ahead, and old for every machine")
        << QList<qint64>{t, ahead} << ahead << t - 401 * Day << false;
    QTest::newRow("another machine's clock ahead")
        << QList<qint64>{ahead, t} << t << t - 10 * Day << true;
    QTest::newRow("a machine gone for years holds nothing back")
        << QList<qint64>{t, t - 900 * Day} << t << t - 500 * Day << false;
    QTest::newRow("a machine gone for a year does")
        << QList<qint64>{t, t - 300 * Day} << t << t - 500 * Day << true;
    QTest::newRow("no machine known: this clock") << QList<qint64>{} << t << t - 401 * Day << false;
}

// Events are old by the earliest clock of the machines that write the
// history, as each last wrote, not by this one's alone: a run with its
// clock far ahead drops nothing another machine still needs, and a machine
// long gone does not keep everything for ever.
void TestCardHistory::clockFarAheadDropsNothingOthersNeed()
{
    QFETCH(QList<qint64>, machines);
    QFETCH(qint64, now);
    QFETCH(qint64, eventTime);
    QFETCH(bool, kept);
    CardHistory history = HistoryOf({{"a,1,,,,", Event::Deleted, eventTime}});
    for (qsizetype i = 0; i < machines.size(); ++i)
        history.RecordMachine(QByteArray::number(i + 10, 16).rightJustified(32, '0'), machines[i]);
    const CardHistory read = CardHistory::Parse(history.ToBytes(now));
    QCOMPARE(read.Latest("a,1,,,,").has_value(), kept);
}

void TestCardHistory::savedFileIsTheOwnersAndJoinsWhatIsThere()
{
    QCOMPARE(CardHistoryFileName(m_file), HistoryFile());
    SaveCardHistory(m_file, HistoryOf({{"a,1,,,,", Event::Deleted, T + 10}}));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(HistoryFile()).constData(), &info), 0);
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly read and write
    // for the owner.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    // This history knows nothing of "a". That "a" is still found below shows that the save joined
    // the file's content instead of overwriting it.
    SaveCardHistory(m_file, HistoryOf({{"b,2,,,,", Event::Saved, T + 20}}));
    const CardHistory read = ReadCardHistory(m_file);
    QCOMPARE(read.Latest("a,1,,,,"), Event::Deleted);
    QCOMPARE(read.Latest("b,2,,,,"), Event::Saved);
    // Beside a link's target, not beside the link.
    const QString link = path("link/chipnote.txt");
    QVERIFY(QDir(m_dir->path()).mkdir("link"));
    QVERIFY(QFile::link(m_file, link));
    QCOMPARE(CardHistoryFileName(link), HistoryFile());
}

// The copy's save of "a" at T + 30 is later than the deletion at T + 10, so the joined answer
// turns from Deleted to Saved.
void TestCardHistory::conflictCopiesAreJoinedAndRemoved()
{
    SaveCardHistory(m_file, HistoryOf({{"a,1,,,,", Event::Deleted, T + 10}}));
    const QString copy = path(".chipnote.txt.sync-conflict-20261215-101500-ABCDEF7.history");
    WriteFixture(copy,
                 HistoryOf({{"a,1,,,,", Event::Saved, T + 30}, {"c,3,,,,", Event::Deleted, T + 5}})
                     .ToBytes(T + 40));
    QStringList copies;
    const CardHistory read = ReadCardHistory(m_file, &copies);
    QCOMPARE(copies, QStringList{copy});
    QCOMPARE(read.Latest("a,1,,,,"), Event::Saved);
    // The history read above is not handed in here, so "c" can reach the file only from the copy
    // on disk. The three cards counted below are "a", "c" and "d".
    SaveCardHistory(m_file, HistoryOf({{"d,4,,,,", Event::Deleted, T + 50}}));
    QVERIFY(!QFile::exists(copy));
    const CardHistory joined = ReadCardHistory(m_file);
    QCOMPARE(joined.Size(), 3);
    QCOMPARE(joined.Latest("c,3,,,,"), Event::Deleted);
    // The register's own conflict copies are no history's.
    QVERIFY(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden).contains("chipnote.txt"));
}

void TestCardHistory::foreignFilesAreNotTakenIn()
{
    // A well-formed history with a recent event, so that the empty results below cannot come from
    // its content.
    const QByteArray crafted = HistoryOf({{"a,1,2,3,4,5", Event::Deleted, T + 10}}).ToBytes(T + 20);
    // A link to a history elsewhere is not followed, nor replaced.
    const QString elsewhere = path("elsewhere.history");
    WriteFixture(elsewhere, crafted);
    QVERIFY(QFile::link(elsewhere, HistoryFile()));
    QVERIFY(ReadCardHistory(m_file).IsEmpty());
    QVERIFY_THROWS_EXCEPTION(RecordFileError,
                             SaveCardHistory(m_file, HistoryOf({{"b", Event::Saved, T + 30}})));
    QCOMPARE(ReadFileBytes(elsewhere), crafted);
    // Removes the link, not its target, so the FIFO is next tested without a history file beside
    // it.
    QVERIFY(QFile::remove(HistoryFile()));
    // A FIFO under a copy's name is passed over without blocking.
    const QString fifo = path(".chipnote.txt.sync-conflict-20261215-101500-ABCDEF7.history");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here: a plain
    // open would hang the test.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(ReadCardHistory(m_file).IsEmpty());
    // Giving a file to another user takes root, so for other users the test ends here as passed.
    if (!RunningAsRoot())
        return;
    // Another user's history is not read.
    WriteFixture(HistoryFile(), crafted);
    QCOMPARE(::chown(QFile::encodeName(HistoryFile()).constData(), 65534, 65534), 0);
    QVERIFY(ReadCardHistory(m_file).IsEmpty());
}

void TestCardHistory::versionPutThereDuringTheSaveIsJoined()
{
    SaveCardHistory(m_file, HistoryOf({{"a,1,,,,", Event::Deleted, T + 10}}));
    // The sync tool renames the other machine's version into place at the
    // very moment before ours.
    BeforeNextRename([&] {
        // Runs inside the second save, after it has begun and before its rename. The incoming
        // version has "remote", which our save has not seen, and lacks "b", so whichever version
        // simply replaced the other would lose a card.
        const QString incoming = path("incoming");
        WriteFixture(incoming, HistoryOf({{"a,1,,,,", Event::Deleted, T + 10},
                                          {"remote,1,,,,", Event::Deleted, T + 15}})
                                   .ToBytes(T + 20));
        QCOMPARE(::rename(QFile::encodeName(incoming).constData(),
                          QFile::encodeName(HistoryFile()).constData()),
                 0);
    });
    SaveCardHistory(m_file, HistoryOf({{"b,2,,,,", Event::Saved, T + 20}}));
    const CardHistory read = ReadCardHistory(m_file);
    QCOMPARE(read.Latest("remote,1,,,,"), Event::Deleted);
    QCOMPARE(read.Latest("b,2,,,,"), Event::Saved);
    QCOMPARE(read.Latest("a,1,,,,"), Event::Deleted);
    // QDir::Hidden is needed to list names that begin with a dot. The exact list shows that
    // neither the incoming file nor a temporary file of the save stays behind.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{".chipnote.txt.history", "chipnote.txt"}));
}

void TestCardHistory::leftoversOfAKilledSaveGo()
{
    WriteFixture(path(".chipnote.txt.history.chipnote-save-abc123.part"),
                 "chipnote card history 1\n");
    // The user's files, near the name but not it, stay.
    const QStringList users{".chipnote.txt.history.bak",
                            ".chipnote.txt.history.chipnote-save-abc1234.part",
                            "..chipnote.txt.history.chipnote-save-abc123.part.old"};
    for (const QString &name : users)
        WriteFixture(path(name), "kept\n");
    SaveCardHistory(m_file, HistoryOf({{"b,2,,,,", Event::Saved, T + 20}}));
    QStringList expected = users + QStringList{".chipnote.txt.history", "chipnote.txt"};
    expected.sort();
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
}

QTEST_GUILESS_MAIN(TestCardHistory)
#include "tst_cardhistory.moc"
