/*
 * Tests a store that keeps card lines sorted and unique under a locale's collation, from loading
 * file bytes through lookup, adding, deleting and copying to saving. A typical test writes raw
 * bytes with writeFixture, loads them into a RecordStore and compares the resulting lines. What is
 * expected is either spelled out in a data row or built by a second route, such as adding the
 * lines one by one or sorting them with the collation's own Compare. Files live in a temporary
 * directory that init replaces before each test function and data row, so no test depends on
 * another's files.
 */
#include "record/cardhistory.h"
#include "record/recorderrors.h"
#include "record/recordstore.h"
#include "record/sortedlines.h"
#include "storesave.h"
#include "testfiles.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// Random data from a seed that a failing test prints; CHIPNOTE_TEST_SEED
// repeats that run.
class SeededRandom
{
public:
    // With the variable unset a fresh seed is drawn. A value that toUInt cannot read as a decimal
    // number gives seed 0 rather than an error.
    SeededRandom()
        : m_seed(qEnvironmentVariableIsSet("CHIPNOTE_TEST_SEED")
                     ? qEnvironmentVariable("CHIPNOTE_TEST_SEED").toUInt()
                     : QRandomGenerator::global()->generate()),
          m_generator(m_seed)
    {
    }
    // Must be a local of the test function: a failing QCOMPARE or QVERIFY returns from the
    // function, and this destructor then runs with the failure already recorded, so the seed gets
    // printed.
    ~SeededRandom()
    {
        if (QTest::currentTestFailed())
            qInfo("random data of seed %u (CHIPNOTE_TEST_SEED=%u repeats it)", m_seed, m_seed);
    }
    // Lets callers draw with random->bounded(...). Each draw advances the generator, so a seed
    // repeats a run only while the order of draws in the test stays the same.
    QRandomGenerator *operator->() { return &m_generator; }

private:
    // Declared before m_generator because members are initialised in declaration order and the
    // generator takes its seed from here.
    quint32 m_seed;
    QRandomGenerator m_generator;
};

class TestRecordStore : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void load_data();
    void load();
    void loadKeepsFirstOfEqualLines();
    void loadReplacesContent();
    void linesTooLongForAKeyLoadInOrder();
    void shuffledFileIsLaidOutInOrder_data();
    void shuffledFileIsLaidOutInOrder();
    void prefixRange_data();
    void prefixRange();
    void loadFailureLeavesStoreEmpty();
    void addFindDelete();
    void addEqualLineChangesNothing();
    void copyChangesIndependently();
    void bulkLoadMatchesOneByOneAdds_data();
    void bulkLoadMatchesOneByOneAdds();
    void tieGroupsAreNotCutAtLeftOutCodePoints_data();
    void tieGroupsAreNotCutAtLeftOutCodePoints();
    void largeLoadIsInCollationOrder();
    void linesSurviveStoreAndEdits();
    void saveWritesSortedCrLfLines();
    void saveOfEmptyStoreWritesNothing();

private:
    // Sits outside the private slots section, since Qt Test would run an argumentless slot there
    // as a test.
    QString writeFixture(const QByteArray &content);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestRecordStore::init()
{
    // Assigning the new directory destroys the previous QTemporaryDir, which removes its files
    // from disk.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Returns the path so that the call can be passed straight to Load. The name is the same on each
// call within a test, so load one fixture before writing the next.
QString TestRecordStore::writeFixture(const QByteArray &content)
{
    const QString name = m_dir->filePath("chipnote.txt");
    WriteFixture(name, content);
    return name;
}

static QList<QByteArray> LinesOf(const RecordStore &store)
{
    return store.Lines();
}

void TestRecordStore::load_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<QByteArray>>("lines");

    // clang-format off
    QTest::newRow("empty file")             << QByteArray()                      << QList<QByteArray>{};
    QTest::newRow("CR LF")                  << QByteArray("b\r\na\r\n")          << QList<QByteArray>{"a", "b"};
    QTest::newRow("lone LF")                << QByteArray("b\na\n")              << QList<QByteArray>{"a", "b"};
    QTest::newRow("lone CR")                << QByteArray("b\ra\r")              << QList<QByteArray>{"a", "b"};
    QTest::newRow("no final terminator")    << QByteArray("b\r\na")             << QList<QByteArray>{"a", "b"};
    // CR LF counts as one line end only in that order. Here LF ends "b", CR ends an empty line,
    // and "a" follows, which gives three lines.
    QTest::newRow("LF CR is two line ends") << QByteArray("b\n\ra")             << QList<QByteArray>{"", "a", "b"};
    QTest::newRow("blank line in the middle sorts first")
                                            << QByteArray("b\r\n\r\na\r\n")      << QList<QByteArray>{"", "a", "b"};
    // An empty line is a line of its own: a lone terminator loads as one empty line, while a file
    // of no bytes loads as none.
    QTest::newRow("only a terminator")      << QByteArray("\r\n")               << QList<QByteArray>{""};
    QTest::newRow("BOM stays data")         << QByteArray("\xef\xbb\xbfx\r\n")   << QList<QByteArray>{"\xef\xbb\xbfx"};
    // The explicit size 6 is needed because a QByteArray made from a plain literal stops at the
    // first NUL and would hold only "a".
    QTest::newRow("NUL stays in its line")  << QByteArray("a\0b\r\nc", 6)        << QList<QByteArray>{QByteArray("a\0b", 3), "c"};
    QTest::newRow("out of order")           << QByteArray("30,a\r\n10,b\r\n20,c\r\n") << QList<QByteArray>{"10,b", "20,c", "30,a"};
    QTest::newRow("case duplicates collapse")
                                            << QByteArray("Anna,1\r\nbob,2\r\nANNA,1\r\nanna,1\r\n") << QList<QByteArray>{"Anna,1", "bob,2"};
    QTest::newRow("exact duplicates collapse")
                                            << QByteArray("x\r\nx\r\nx")         << QList<QByteArray>{"x"};
    // The bytes read as "X", three times "x", then three empty lines. Each group collapses to its
    // first member, and the empty line sorts ahead of "X".
    QTest::newRow("a run of copies keeps the first of equal lines")
                                            << QByteArray("X\r\nx\nx\rx\r\n\n\n\n") << QList<QByteArray>{"", "X"};
    // clang-format on
}

void TestRecordStore::load()
{
    QFETCH(QByteArray, file);
    QFETCH(QList<QByteArray>, lines);
    RecordStore store(QLocale::c());
    RegisterStamp stamp;
    // Fills the stamp beforehand, so the comparison with the stamp of the kept lines holds only if
    // Load starts it afresh instead of adding to it.
    stamp.Add("left from before");
    store.Load(writeFixture(file), nullptr, &stamp);
    QCOMPARE(LinesOf(store), lines);
    QCOMPARE(store.Count(), lines.size());
    // The stamp made in the load's pass is that of the lines kept.
    QCOMPARE(stamp, RegisterStamp::Of(lines));
}

void TestRecordStore::loadKeepsFirstOfEqualLines()
{
    RecordStore store(QLocale::c());
    store.Load(writeFixture("nagy,1\r\nNAGY,1\r\nNagy,1\r\n"));
    QCOMPARE(LinesOf(store), QList<QByteArray>{"nagy,1"});
    // The same two spellings in the opposite order: which one stays is decided by position in the
    // file, not by upper or lower case.
    store.Load(writeFixture("NAGY,1\r\nnagy,1\r\n"));
    QCOMPARE(LinesOf(store), QList<QByteArray>{"NAGY,1"});
}

void TestRecordStore::shuffledFileIsLaidOutInOrder_data()
{
    QTest::addColumn<int>("cards");
    QTest::addColumn<QByteArray>("lineEnd");
    // The row sizes lie on either side of the 4096 lines at which the test switches from expecting
    // scattered lines to expecting adjacent ones.
    QTest::newRow("5000 cards, CR LF") << 5000 << QByteArray("\r\n");
    QTest::newRow("5000 cards, LF, an empty line") << 5000 << QByteArray("\n");
    QTest::newRow("100 cards, left as read") << 100 << QByteArray("\r\n");
}

// A file whose lines are out of order loads into the same sorted lines,
// each still ended by NUL; from a few thousand lines on they lie one after
// another in that order, as a save writes them.
void TestRecordStore::shuffledFileIsLaidOutInOrder()
{
    QFETCH(int, cards);
    QFETCH(QByteArray, lineEnd);
    QList<RecordLine> lines;
    // 100003 is prime and larger than the number of cards, so the numbers are all different; i =
    // 13, for example, gives 102947 % 100003 = 2944. Duplicates would be dropped from the loaded
    // lines but not from the expected ones.
    for (int i = 0; i < cards; ++i)
        lines.append("Kártya " + QByteArray::number(i * 7919 % 100003) + ",1,2,3,4,5");
    if (lineEnd == "\n")
        lines.append(QByteArray());
    QRandomGenerator random(12345);
    std::shuffle(lines.begin(), lines.end(), random);
    const QByteArray bytes = lines.join(lineEnd) + lineEnd;
    const RecordCollation collation{QLocale(QLocale::Hungarian, QLocale::Hungary)};
    const QList<RecordLine> loaded = SortedUniqueLines(bytes, collation);
    QList<RecordLine> expected = lines;
    // An unstable sort is enough here because no two lines compare equal.
    std::sort(expected.begin(), expected.end(), [&](const RecordLine &a, const RecordLine &b) {
        return collation.Compare(a, b) < 0;
    });
    QCOMPARE(loaded, expected);
    // Counts lines whose bytes start exactly two past the end of the line before, the room a CR LF
    // takes: a 3-byte line at offset 0 is followed by one at offset 5. A line after an empty one
    // is not counted.
    int following = 0;
    for (qsizetype i = 0; i < loaded.size(); ++i) {
        // Reads the byte just past the line's size, which has to be NUL even though the line is a
        // piece of a larger run of text.
        if (!loaded[i].isEmpty())
            QCOMPARE(loaded[i].constData()[loaded[i].size()], '\0');
        if (i > 0 && !loaded[i - 1].isEmpty() &&
            loaded[i].constData() == loaded[i - 1].constData() + loaded[i - 1].size() + 2)
            ++following;
    }
    // The allowance of 2 is used up by the row with an empty line: 5001 lines make 5000
    // neighbouring pairs, and the pair after the empty line is not counted, leaving 4999. In the
    // small row, lines left in shuffled file order are adjacent only by chance.
    if (cards >= 4096)
        QVERIFY2(following >= loaded.size() - 2, qPrintable(QString::number(following)));
    else
        QVERIFY(following < loaded.size() / 2);
}

void TestRecordStore::linesTooLongForAKeyLoadInOrder()
{
    // Past the length a collation key is made for, two lines that differ
    // only at their ends, read in the wrong order.
    const QByteArray start(RecordCollation::MaximumKeyedLength + 10, 'x');
    RecordStore store(QLocale::c());
    // "k" sorts ahead of both long lines, which start with "x", so the expected order is "k", the
    // line ending in "A", then the one ending in "b".
    store.Load(writeFixture(start + "b\r\n" + start + "A\r\nk\r\n"));
    QCOMPARE(store.Count(), 3);
    QCOMPARE(store.Get(0), QByteArray("k"));
    QVERIFY(store.Get(1) == start + "A");
    QVERIFY(store.Get(2) == start + "b");
    // Lookup ignores case for these long lines too, and has to read to the last character to tell
    // index 1 from index 2.
    QCOMPARE(store.IndexOf(start + "a"), 1);
    QCOMPARE(store.IndexOf(start + "B"), 2);
}

void TestRecordStore::prefixRange_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("prefix");
    // The range is half open: "ANNA" gives 2 and 4, covering the lines at 2 and 3.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<bool>("maySplit");
    // The store below, in the C locale: "+36 20,1", "+36 30,1", "Anna,1",
    // "anna 2,1", "Bela,1", "Zoltán,1", "zsófi,1".
    // clang-format off
    QTest::newRow("one")            << "C"     << QByteArray("B")       << 4 << 5 << false;
    QTest::newRow("case ignored")   << "C"     << QByteArray("ANNA")    << 2 << 4 << false;
    QTest::newRow("digits")         << "C"     << QByteArray("+36 3")   << 1 << 2 << false;
    QTest::newRow("all with +")     << "C"     << QByteArray("+")       << 0 << 2 << false;
    QTest::newRow("last ones")      << "C"     << QByteArray("z")       << 5 << 7 << false;
    // Accents are ignored as well as case: "zolta" finds "Zoltán,1".
    QTest::newRow("accent")         << "C"     << QByteArray("zolta")   << 5 << 6 << false;
    // No match is reported as 0 and 0, not as the place where the prefix would sort, which for "x"
    // would be 5.
    QTest::newRow("none")           << "C"     << QByteArray("x")       << 0 << 0 << false;
    QTest::newRow("past the end")   << "C"     << QByteArray("zz")      << 0 << 0 << false;
    // In Hungarian "zs" is a letter of its own: "z" does not start "zsófi",
    // and a "z" typed may be such a split start.
    QTest::newRow("hu digraph")     << "hu_HU" << QByteArray("z")       << 5 << 6 << true;
    QTest::newRow("hu plain letter") << "hu_HU" << QByteArray("B")      << 4 << 5 << false;
    // clang-format on
}

void TestRecordStore::prefixRange()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, prefix);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(bool, maySplit);
    RecordStore store{QLocale(locale)};
    store.Load(writeFixture(QStringLiteral("zsófi,1\r\nBela,1\r\n+36 30,1\r\nanna 2,1\r\n"
                                           "Anna,1\r\nZoltán,1\r\n+36 20,1\r\n")
                                .toUtf8()));
    const auto [from, to] = store.PrefixRange(prefix);
    QCOMPARE(from, first);
    QCOMPARE(to, last);
    QCOMPARE(store.PrefixMaySplit(prefix), maySplit);
}

void TestRecordStore::loadReplacesContent()
{
    RecordStore store(QLocale::c());
    // A line left over from before would show up after "new" in the result.
    store.Add("old");
    store.Load(writeFixture("new\r\n"));
    QCOMPARE(LinesOf(store), QList<QByteArray>{"new"});
}

void TestRecordStore::loadFailureLeavesStoreEmpty()
{
    RecordStore store(QLocale::c());
    // Gives the store content first, so that a count of 0 shows that a failed load also drops what
    // was there.
    store.Add("kept before the load");
    // Opens fine, but the first read fails.
    QVERIFY_THROWS_EXCEPTION(EFOpenError, store.Load("/proc/self/mem"));
    QCOMPARE(store.Count(), 0);

    store.Add("again");
    // The subdirectory is never created, so this time the open itself fails, whereas above it was
    // the read.
    const QString missing = m_dir->filePath("missing/chipnote.txt");
    try {
        store.Load(missing);
        // QFAIL is what makes a load that returns normally fail the test, since the catch block
        // would then be skipped.
        QFAIL("no error");
    } catch (const EFOpenError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), "Unable to open file \"" + missing + "\"");
    }
    QCOMPARE(store.Count(), 0);
}

void TestRecordStore::addFindDelete()
{
    RecordStore store(QLocale::c());
    // The order covers each kind of insertion: into an empty store, at the front, at the end and
    // in the middle.
    for (const char *line : {"c", "a", "d", "b"})
        store.Add(line);
    QCOMPARE(LinesOf(store), (QList<QByteArray>{"a", "b", "c", "d"}));
    QCOMPARE(store.IndexOf("C"), 2);
    QCOMPARE(store.IndexOf("a"), 0);
    QCOMPARE(store.IndexOf("d"), 3);
    // "bb" would sort between "b" and "c"; a line that is not stored gives -1, not its neighbour's
    // index.
    QCOMPARE(store.IndexOf("bb"), -1);
    QCOMPARE(store.IndexOf(""), -1);
    // Deleting index 1 removes "b" and moves "c" and "d" down by one.
    store.Delete(1);
    QCOMPARE(LinesOf(store), (QList<QByteArray>{"a", "c", "d"}));
    QCOMPARE(store.IndexOf("b"), -1);
    // The empty line, not found a moment ago, can be stored like any other and sorts first.
    store.Add("");
    QCOMPARE(store.IndexOf(""), 0);
    QCOMPARE(store.Get(0), QByteArray(""));
}

void TestRecordStore::addEqualLineChangesNothing()
{
    RecordStore store(QLocale::c());
    // Adding follows the rule loading has for equal lines: the spelling that came first stays and
    // the later one is dropped.
    store.Add("Kovacs,1234");
    store.Add("KOVACS,1234");
    QCOMPARE(store.Count(), 1);
    QCOMPARE(store.Get(0), QByteArray("Kovacs,1234"));
}

void TestRecordStore::copyChangesIndependently()
{
    RecordStore store(QLocale(QStringLiteral("hu_HU")));
    store.Load(writeFixture("b\r\nd\r\n"));
    RecordStore copy(store);
    // Changes go to the copy first and later to the original, so that independence is checked in
    // both directions.
    copy.Delete(0);
    copy.Add("c");
    QCOMPARE(LinesOf(copy), (QList<QByteArray>{"c", "d"}));
    QCOMPARE(LinesOf(store), (QList<QByteArray>{"b", "d"}));
    store.Add("a");
    QCOMPARE(copy.IndexOf("a"), -1);
    // The copy keeps its own collation: Hungarian sorts "cz" before "cs".
    copy.Add("cs");
    // Under the C locale the result would be "c", "cs", "cz", "d". Getting "cz" before "cs" shows
    // that the copy still sorts by the Hungarian rules.
    copy.Add("cz");
    QCOMPARE(LinesOf(copy), (QList<QByteArray>{"c", "cz", "cs", "d"}));
}

void TestRecordStore::bulkLoadMatchesOneByOneAdds_data()
{
    QTest::addColumn<int>("lineCount");
    // An exclusive limit: a value of 6 gives lines of 0 to 5 pieces. maxRepeats is inclusive, so 5
    // gives runs of 1 to 5 copies.
    QTest::addColumn<int>("maxPieces");
    QTest::addColumn<int>("maxRepeats");
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("60k short lines") << 60'000 << 6 << 1 << QByteArray();
    // Over 100k lines (worker threads), few distinct lines so tie groups are
    // large, and runs of copies of one line.
    QTest::newRow("120k lines in runs of copies") << 120'000 << 3 << 5 << QByteArray();
    // Every line starts alike, so all tie on their key prefix: ordered by
    // key parts, and past the deepest part by full keys.
    QTest::newRow("60k lines sharing a start") << 60'000 << 5 << 2
                                               << QByteArray("Kov\xc3\xa1"
                                                             "cs Anna +36 30 123 4567,1234,5678,");
    QTest::newRow("20k lines sharing a very long start")
        << 20'000 << 4 << 2 << QByteArray(400, 'x');
    // The shared start ends in a letter that joins the next in Hungarian
    // ("c" + "s"), and rests start with a combining accent: lines are never
    // ordered by their rests from inside such a pair.
    QTest::newRow("60k lines sharing a start ending in c")
        << 60'000 << 5 << 1 << QByteArray("+36 30 123 4567,1234,5678,c");
}

void TestRecordStore::bulkLoadMatchesOneByOneAdds()
{
    // Bulk loading and one-by-one insertion must build the same store,
    // also across worker threads, mixed case, accents and invalid bytes.
    QFETCH(int, lineCount);
    QFETCH(int, maxPieces);
    QFETCH(int, maxRepeats);
    QFETCH(QByteArray, start);
    // Pieces are chosen so that they interact once joined: "\xcc\x81" is a combining acute accent
    // that attaches to whatever precedes it, and "\xff" is not valid UTF-8.
    const QList<QByteArray> pieces = {"a",  "A",  "\xc3\xa1", "\xc3\x81", "cs",       "CS",
                                      "cz", "1",  ",",        " ",        "\xff",     "\0",
                                      "Ny", "ny", "\xc5\x91", "s",        "\xcc\x81", "zs"};
    SeededRandom random;
    QByteArray file;
    QList<QByteArray> written;
    // The limit is checked only between runs of copies, so the file may end up to maxRepeats - 1
    // lines longer than lineCount.
    while (written.size() < lineCount) {
        QByteArray line = start;
        const int length = random->bounded(0, maxPieces);
        for (int j = 0; j < length; ++j)
            line += pieces.at(random->bounded(pieces.size()));
        for (int copies = random->bounded(1, maxRepeats + 1); copies > 0; --copies) {
            // Recorded in file order, because the one-by-one adds must meet equal lines in the
            // same order as the load for both to keep the same spelling.
            written.append(line);
            file += line + (written.size() % 3 == 0 ? "\n" : "\r\n");
        }
    }
    // Both locales get the same bytes, so the Hungarian pass differs from the C pass only in its
    // collation.
    for (const char *locale : {"C", "hu_HU"}) {
        RecordStore loaded{QLocale(QString::fromLatin1(locale))};
        RegisterStamp stamp;
        loaded.Load(writeFixture(file), nullptr, &stamp);
        QCOMPARE(stamp, RegisterStamp::Of(loaded.Lines()));
        RecordStore added{QLocale(QString::fromLatin1(locale))};
        for (const QByteArray &line : written)
            added.Add(line);
        QCOMPARE(LinesOf(loaded), LinesOf(added));
    }
}

void TestRecordStore::tieGroupsAreNotCutAtLeftOutCodePoints_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("between"); // left out of the compared text
    QTest::addColumn<QList<QByteArray>>("ends");
    // In Hungarian "cs" is a letter sorting after "cz". A cut between "c" and "s" would compare
    // the rests "s" and "z" and put the two the wrong way round.
    const QList<QByteArray> hungarian{"cs", "cz", "ca", "cy"};
    QTest::newRow("hu: NUL bytes inside cs") << "hu_HU" << QByteArray("\0\0", 2) << hungarian;
    QTest::newRow("hu: soft hyphens inside cs")
        << "hu_HU" << QByteArray("\xC2\xAD\xC2\xAD") << hungarian;
    // Czech treats "ch" as a letter that sorts after "h", so it belongs behind "ca", "ci" and
    // "cz"; a bare "h" would sort before "i".
    QTest::newRow("cs: NUL bytes inside ch")
        << "cs_CZ" << QByteArray("\0\0", 2) << QList<QByteArray>{"ch", "ci", "cz", "ca"};
}

// Cards sharing a long start are ordered by their rests, cut where no
// letters join across the cut; a run that the comparison leaves out
// (controls, soft hyphens) joins the letters around it, so no cut falls
// inside it. Loading must give the order one-by-one adds give.
void TestRecordStore::tieGroupsAreNotCutAtLeftOutCodePoints()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, between);
    QFETCH(QList<QByteArray>, ends);
    const QByteArray start = "+36 30 123 4567 shared by every card,1234,5678,";
    QList<QByteArray> written;
    // Puts the ignored run after the first letter of each end: "cs" becomes "c", the run, "s" and
    // then a digit. The digits 0 to 2 make three different cards of each end.
    for (int i = 0; i < 3; ++i) {
        for (const QByteArray &end : ends)
            written.append(start + end.left(1) + between + end.mid(1) + QByteArray::number(i));
    }
    QByteArray file;
    for (const QByteArray &line : written)
        file += line + "\r\n";
    RecordStore loaded{QLocale(locale)};
    loaded.Load(writeFixture(file));
    RecordStore added{QLocale(locale)};
    for (const QByteArray &line : written)
        added.Add(line);
    QCOMPARE(LinesOf(loaded), LinesOf(added));
    // Lookup has to agree with the loaded order, or a line that is present could be missed.
    for (const QByteArray &line : written)
        QVERIFY(loaded.IndexOf(line) >= 0);
}

void TestRecordStore::largeLoadIsInCollationOrder()
{
    // Enough distinct lines to be sorted on two cores. Case variants of one
    // card stand apart in the file; the first read is kept.
    const QList<QByteArray> names = {"Kov\xc3\xa1"
                                     "cs",
                                     "kov\xc3\x81"
                                     "CS",
                                     "Nagy",
                                     "NAGY",
                                     "Sz\xc5\x91ke",
                                     "Cz",
                                     "Zs"};
    SeededRandom random;
    QByteArray file;
    QList<QByteArray> written;
    // The seven names form five cards when case is ignored, giving 500,000 possible lines. 150,000
    // draws from them leave about 127,000 distinct ones.
    for (int i = 0; i < 150'000; ++i) {
        written.append(names.at(random->bounded(names.size())) + ' ' +
                       QByteArray::number(random->bounded(100'000)) + ",1,2,3,4,5");
        file += written.last() + "\r\n";
    }
    RecordStore loaded{QLocale(QStringLiteral("hu_HU"))};
    loaded.Load(writeFixture(file));

    const RecordCollation &collation = loaded.Collation();
    // The sort must be stable: equal lines then stay in file order, and std::unique, which keeps
    // the first of each run, leaves the spelling that was read first.
    std::stable_sort(written.begin(), written.end(), [&](const QByteArray &a, const QByteArray &b) {
        return collation.Compare(a, b) < 0;
    });
    written.erase(std::unique(written.begin(), written.end(),
                              [&](const QByteArray &a, const QByteArray &b) {
                                  return collation.Compare(a, b) == 0;
                              }),
                  written.end());
    // Makes sure the random data still holds enough distinct lines for the large sort this test is
    // about.
    QVERIFY(written.size() > 100'000);
    QCOMPARE(LinesOf(loaded), written);
}

void TestRecordStore::linesSurviveStoreAndEdits()
{
    // Declared outside the inner block so that it outlives the store.
    QByteArray kept;
    {
        RecordStore store(QLocale::c());
        store.Load(writeFixture("first,1\r\nsecond,2\r\n"));
        kept = store.Get(1);
        // Appending must give this line a buffer of its own; written in place, ",x" could run over
        // the bytes of the next line. Both stored lines are therefore checked afterwards.
        QByteArray edited = store.Get(0);
        edited.append(",x");
        QCOMPARE(edited, QByteArray("first,1,x"));
        QCOMPARE(store.Get(0), QByteArray("first,1"));
        QCOMPARE(store.Get(1), QByteArray("second,2"));
        QCOMPARE(store.Get(0).constData(), "first,1"); // NUL-terminated
    }
    // The store is gone by now, so a line taken from it has to keep its bytes alive by itself.
    QCOMPARE(kept, QByteArray("second,2"));
}

void TestRecordStore::saveWritesSortedCrLfLines()
{
    // Mixes LF, CR, a blank line and a last line without a terminator. "a,1" is dropped as equal
    // to "A,1", and after the save each line ends in CR LF, with the blank one written first as a
    // bare CR LF.
    const QString name = writeFixture("b,2\nA,1\ra,1\n\nc");
    RecordStore store(QLocale::c());
    store.Load(name);
    store.Add("B,3");
    SaveStore(store, name);
    QCOMPARE(ReadFileBytes(name), QByteArray("\r\nA,1\r\nb,2\r\nB,3\r\nc\r\n"));
    // Loading the saved file again must give the same lines, so a save followed by a load loses
    // nothing.
    RecordStore reread(QLocale::c());
    reread.Load(name);
    QCOMPARE(LinesOf(reread), LinesOf(store));
}

void TestRecordStore::saveOfEmptyStoreWritesNothing()
{
    const QString name = writeFixture("only,1\r\n");
    RecordStore store(QLocale::c());
    store.Load(name);
    store.Delete(0);
    // The file shrinks from 8 bytes to none. A lone CR LF would not do, because it would load back
    // as one empty line.
    SaveStore(store, name);
    QCOMPARE(ReadFileBytes(name), QByteArray());
}

// Provides a main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestRecordStore)
#include "tst_recordstore.moc"
