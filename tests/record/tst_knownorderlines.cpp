// The refresh's ways of reading a changed file (against the known lines in
// order, and against the known file's bytes) and its merge must give what
// the full way gives: SortedUniqueLines of the whole file, and the three-way
// merge by its definition.
#include "record/cardhistory.h"
#include "record/recordfilesync.h"
#include "record/registermerge.h"
#include "record/sortedlines.h"
#include "testfiles.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

// Each test computes its expected result by a slow, plain way and compares the quick way with it.
// The data rows also say when a quick way has to give up, so falling back too often fails as well.
class TestKnownOrderLines : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void sameLinesAsAFullRead_data();
    void sameLinesAsAFullRead();
    void sameLinesAcrossParts_data();
    void sameLinesAcrossParts();
    void mergeKeepsItsDefinition_data();
    void mergeKeepsItsDefinition();

private:
    QString m_file;
    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

// What a read against the known version made of the file: nothing when it
// gave the file up (the full way is taken then).
struct Read
{
    QList<RecordLine> lines;
    RegisterStamp stamp;
    // Fingerprint of the whole file as read, the known part included, not of the appended bytes
    // alone.
    FileFingerprint bytes;
};

// The pointer selects the way: with a fingerprint the file is read against the known bytes, with
// nullptr against the known lines in order. A file can be given up at two points, while its parts
// are read or in Finish(), and both give nullopt.
std::optional<Read> ReadAgainst(const QString &file, const QList<RecordLine> &known,
                                const FileFingerprint *knownBytes, const RecordCollation &collation)
{
    KnownOrderLines lines(known, RegisterStamp::Of(known), collation, knownBytes);
    if (!ReadFinalDataFileInParts(file, lines))
        return std::nullopt;
    Read read;
    // Finish() hands over the lines and fills in the stamp, so the fingerprint is asked for only
    // after it has succeeded.
    std::optional<QList<RecordLine>> taken = lines.Finish(&read.stamp);
    if (!taken)
        return std::nullopt;
    read.lines = *taken;
    read.bytes = lines.Fingerprint();
    return read;
}

} // namespace

void TestKnownOrderLines::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_file = m_dir->filePath(QStringLiteral("chipnote.txt"));
}

void TestKnownOrderLines::sameLinesAsAFullRead_data()
{
    QTest::addColumn<QByteArray>("known");
    QTest::addColumn<QByteArray>("changed");
    QTest::addColumn<QString>("locale");
    // Whether each way keeps the file, rather than giving it up.
    QTest::addColumn<bool>("byBytes");
    QTest::addColumn<bool>("inOrder");

    const QByteArray written = "Anna,1\r\nBéla,2\r\nCsaba,3\r\nDénes,4\r\n";
    // clang-format off
    QTest::newRow("appended after all")        << written << written + "Zoli,9\r\n" << "C" << true << true;
    // The new line is last in the file but first in the sorted result, so the appended lines must
    // be merged in, not just added at the end.
    QTest::newRow("appended before all")       << written << written + "Aba,9\r\n" << "C" << true << true;
    QTest::newRow("appended inside")           << written << written + "Bo,9\r\nCs,8\r\n" << "C" << true << true;
    // ANNA equals a known line but for case, zoli and ZOLI equal each other. Duplicates have to be
    // dropped both against the known lines and among the appended ones.
    QTest::newRow("appended, equal but for case") << written << written + "ANNA,1\r\nzoli,9\r\nZOLI,9\r\n" << "C" << true << true;
    QTest::newRow("appended with LF")          << written << written + "Elek,5\nAba,9\n" << "C" << true << true;
    // The known bytes end in CR and the appended ones begin with LF, so the boundary falls inside
    // a CR LF pair. The lines must still come out as in a full read.
    QTest::newRow("appended after a lone CR")  << QByteArray("b\ra\r") << QByteArray("b\ra\r\nc\r\n") << "C" << true << true;
    QTest::newRow("appended to lines out of order")
                                               << QByteArray("b\r\na\r\n") << QByteArray("b\r\na\r\nc\r\nA\r\n") << "C" << true << true;
    // The known bytes are an intact prefix here, yet the last known line "b" has become "bc".
    // Reading on from the prefix would keep a line that is no longer in the file, so the way by
    // bytes must give up.
    QTest::newRow("appended to a last line without its end")
                                               << QByteArray("a\r\nb") << QByteArray("a\r\nbc\r\nd\r\n") << "C" << false << true;
    QTest::newRow("nothing changed")           << written << written << "C" << true << true;
    QTest::newRow("appended to an empty file") << QByteArray() << QByteArray("b\r\na\r\n") << "C" << true << true;
    QTest::newRow("another copy's version: one deleted, one added, one edited")
                                               << written << QByteArray("Anna,1\r\nBarna,7\r\nCSABA,3\r\nDénes,4\r\n") << "C" << false << true;
    // Hungarian treats "cs" as a letter of its own that comes after "cz", while the file has it
    // before. The order in the file must not be taken for the order of the result.
    QTest::newRow("sorted, but by another collation")
                                               << QByteArray("c,1\r\ncz,1\r\nd,1\r\n") << QByteArray("c,1\r\ncs,1\r\ncz,1\r\nd,1\r\n") << "hu_HU" << false << true;
    QTest::newRow("a card moved to the end")   << written << QByteArray("Béla,2\r\nCsaba,3\r\nDénes,4\r\nAnna,1\r\n") << "C" << false << true;
    // Cuts off ",4" and the line end, which leaves "Dénes" as the last line.
    QTest::newRow("last line cut short")       << written << written.first(written.size() - 4) << "C" << false << true;
    // The lines are the same as before, but the file is shorter than the known bytes, so only the
    // way by order can keep it.
    QTest::newRow("last line end gone")        << written << written.first(written.size() - 2) << "C" << false << true;
    QTest::newRow("a line in the middle changed")
                                               << written << QByteArray("Anna,1\r\nBéla,20\r\nCsaba,3\r\nDénes,4\r\nElek,5\r\n") << "C" << false << true;
    // The length keeps the bytes after the NUL: 13 in all, with empty lines ended by both CR LF
    // and a bare LF.
    QTest::newRow("empty lines and NUL")       << QByteArray("a\r\n\r\n") << QByteArray("a\r\n\r\n\r\nb\0c\r\n\n", 13) << "C" << true << true;
    // An empty file is a valid result with no lines. The way by order must return an empty list,
    // not give up.
    QTest::newRow("emptied")                   << written << QByteArray() << "C" << false << true;
    // "B" stands before the known "b" and compares equal to it. One of them may remain, and it has
    // to be the one a full read keeps.
    QTest::newRow("an equal line in the order before, dropped")
                                               << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nB\r\nb\r\nc\r\n") << "C" << false << true;
    // clang-format on
}

void TestKnownOrderLines::sameLinesAsAFullRead()
{
    QFETCH(QByteArray, known);
    QFETCH(QByteArray, changed);
    QFETCH(QString, locale);
    QFETCH(bool, byBytes);
    QFETCH(bool, inOrder);
    const RecordCollation collation{QLocale(locale)};
    const QList<RecordLine> knownLines = SortedUniqueLines(known, collation);
    // Taken from the raw bytes, not from the sorted lines: the known file may be unsorted or use
    // other line ends.
    const FileFingerprint knownBytes = FileFingerprint::Of(known);
    WriteFixture(m_file, changed);
    const QList<RecordLine> full = SortedUniqueLines(changed, collation);

    const std::optional<Read> fromBytes = ReadAgainst(m_file, knownLines, &knownBytes, collation);
    const std::optional<Read> fromOrder = ReadAgainst(m_file, knownLines, nullptr, collation);
    // Checked before the results, since the loop below skips a way that gave up and would
    // otherwise pass without comparing anything.
    QCOMPARE(fromBytes.has_value(), byBytes);
    QCOMPARE(fromOrder.has_value(), inOrder);
    for (const std::optional<Read> &read : {fromBytes, fromOrder}) {
        if (!read)
            continue;
        QCOMPARE(read->lines, full);
        QCOMPARE(read->stamp, RegisterStamp::Of(full));
        QCOMPARE(read->bytes, FileFingerprint::Of(changed));
    }
}

// Files of several parts: the known bytes end anywhere in a part, lines
// and CR LF pairs straddle parts, and lines are appended, deleted or put in.
void TestKnownOrderLines::sameLinesAcrossParts_data()
{
    QTest::addColumn<bool>("writtenSorted");
    QTest::addColumn<int>("deleted");
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("appended");
    QTest::newRow("read unsorted, appended") << false << 0 << 0 << 30;
    QTest::newRow("written sorted, appended") << true << 0 << 0 << 30;
    QTest::newRow("written sorted, another copy's changes") << true << 40 << 40 << 0;
    // The appended lines do not help the way by bytes here, because the part before them has
    // changed too.
    QTest::newRow("written sorted, changes and appended") << true << 40 << 40 << 200;
}

void TestKnownOrderLines::sameLinesAcrossParts()
{
    QFETCH(bool, writtenSorted);
    QFETCH(int, deleted);
    QFETCH(int, inserted);
    QFETCH(int, appended);
    const RecordCollation collation{QLocale(QStringLiteral("hu_HU"))};
    // A fixed seed, so that each run builds the same files.
    QRandomGenerator random(20240607);
    // Case pairs, Hungarian digraphs and two-byte letters make many lines nearly equal in the
    // collation. The byte 0xff is never valid in UTF-8, so lines that cannot be decoded take part
    // too.
    const QList<QByteArray> pieces = {"a", "A",    "\xc3\xa1", "cs",       "CS", "cz", "1", ",",
                                      " ", "\xff", "ny",       "\xc5\x91", "s",  "zs", "7", "Kov"};
    const auto randomLine = [&] {
        QByteArray line;
        // The upper bound is exclusive, so a line has 1 to 39 pieces and is never empty.
        for (int i = random.bounded(1, 40); i > 0; --i)
            line += pieces.at(random.bounded(pieces.size()));
        return line;
    };
    // About one line in four ends in a bare LF, the others in CR LF.
    const auto lineEnd = [&] { return random.bounded(4) == 0 ? "\n" : "\r\n"; };
    QByteArray known;
    // Past the rest a read in order takes before it gives an unsorted file up.
    while (known.size() < KnownOrderLines::MaximumRest + DataFileParts::PartSize + 12345)
        known += randomLine() + lineEnd();
    const QList<RecordLine> read = SortedUniqueLines(known, collation);
    QList<RecordLine> knownLines = read;
    // Rewrites the known file from its sorted, unique lines with CR LF ends. The lines stay the
    // same, only the bytes and their order change.
    if (writtenSorted) {
        known.clear();
        for (const RecordLine &line : read)
            known.append(line.constData(), line.size()).append("\r\n", 2);
    }
    QByteArray changed;
    if (deleted + inserted == 0) {
        // A byte-for-byte copy, so the known file remains an exact prefix once lines are appended.
        changed = known;
    } else {
        QList<RecordLine> lines = read;
        // The bound is taken from the shrinking list in each round, so the index stays valid.
        for (int i = 0; i < deleted; ++i)
            lines.removeAt(random.bounded(lines.size()));
        for (int i = 0; i < inserted; ++i) {
            const QByteArray line = randomLine();
            // Inserting at the lower bound keeps the list sorted, and a line equal to one already
            // there is left out. The file thus stays sorted and unique up to the appended lines.
            const auto at = std::lower_bound(lines.cbegin(), lines.cend(), line,
                                             [&](const RecordLine &a, const RecordLine &b) {
                                                 return collation.Compare(a, b) < 0;
                                             });
            if (at == lines.cend() || collation.Compare(*at, line) != 0)
                lines.insert(at - lines.cbegin(), line);
        }
        for (const RecordLine &line : lines)
            changed.append(line.constData(), line.size()).append("\r\n", 2);
    }
    for (int i = 0; i < appended; ++i)
        changed += randomLine() + lineEnd();
    WriteFixture(m_file, changed);
    const QList<RecordLine> full = SortedUniqueLines(changed, collation);
    const FileFingerprint knownBytes = FileFingerprint::Of(known);

    const std::optional<Read> fromBytes = ReadAgainst(m_file, knownLines, &knownBytes, collation);
    const std::optional<Read> fromOrder = ReadAgainst(m_file, knownLines, nullptr, collation);
    // The way by bytes needs an untouched prefix, the way by order a sorted file. In the first row
    // only the former succeeds, in the third only the latter.
    QCOMPARE(fromBytes.has_value(), deleted + inserted == 0);
    QCOMPARE(fromOrder.has_value(), writtenSorted);
    for (const std::optional<Read> &result : {fromBytes, fromOrder}) {
        if (!result)
            continue;
        // The sizes come first, so a failure over a missing or extra line reports the two counts.
        QCOMPARE(result->lines.size(), full.size());
        QVERIFY(result->lines == full);
        QCOMPARE(result->stamp, RegisterStamp::Of(full));
    }
}

namespace {

// A plain walk over the list that relies on no order. Equality is the collation's, so lines that
// differ in bytes can still count as the same card.
bool Holds(const QList<RecordLine> &lines, const RecordLine &line, const RecordCollation &collation)
{
    return std::any_of(lines.cbegin(), lines.cend(), [&](const RecordLine &other) {
        return collation.Compare(other, line) == 0;
    });
}

// The merge by its definition: the file's lines minus those ours deleted
// since the base, plus those ours added, ours kept where both hold a card.
QList<RecordLine> MergedByDefinition(const QList<RecordLine> &base, const QList<RecordLine> &ours,
                                     const QList<RecordLine> &file,
                                     const RecordCollation &collation)
{
    QList<RecordLine> merged;
    // A line of ours missing from the file was deleted there if the base had it, and added here if
    // not. With base {a,b}, ours {a,c} and file {a,b,d}, this loop takes a, which the file holds,
    // and c, which the base lacks.
    for (const RecordLine &line : ours) {
        if (!Holds(base, line, collation) || Holds(file, line, collation))
            merged.append(line);
    }
    // In the same example a is already merged, b is dropped as deleted here, and d is added, which
    // gives {a,c,d}. Looking in the merged lines first is what lets our spelling win over the
    // file's.
    for (const RecordLine &line : file) {
        if (!Holds(merged, line, collation) &&
            !(Holds(base, line, collation) && !Holds(ours, line, collation)))
            merged.append(line);
    }
    // The two loops append ours first and then the file's lines, so the order has to be restored.
    std::sort(merged.begin(), merged.end(), [&](const RecordLine &a, const RecordLine &b) {
        return collation.Compare(a, b) < 0;
    });
    return merged;
}

// Starting at 100000 keeps the numbers at six digits for the counts and steps used here, so their
// order as text is also their order as numbers.
QList<RecordLine> Numbered(int count, int step, const char *suffix = "")
{
    QList<RecordLine> lines;
    for (int i = 0; i < count; ++i)
        lines.append(QByteArray::number(100000 + i * step) + suffix);
    return lines;
}

} // namespace

void TestKnownOrderLines::mergeKeepsItsDefinition_data()
{
    QTest::addColumn<QList<RecordLine>>("base");
    QTest::addColumn<QList<RecordLine>>("ours");
    QTest::addColumn<QList<RecordLine>>("file");
    // Enough lines that a few changes are found by search, not by walking.
    const QList<RecordLine> many = Numbered(1000, 2);
    QList<RecordLine> fewDeleted = many;
    fewDeleted.removeAt(10);
    // The list is one shorter by now, so this removes the line that was at 501: 101002, after
    // 100020 above.
    fewDeleted.removeAt(500);
    QList<RecordLine> fewAdded = many;
    // Sorts before 100000, so a change at the very start of the list is covered.
    fewAdded.insert(0, "000");
    // The value is 100599. With "000" in front, 100598 is at index 300 and 100600 at 301, so
    // inserting at 301 keeps the list sorted, as a merge of sorted lists requires.
    fewAdded.insert(301, QByteArray::number(100000 + 299 * 2 + 1));
    QList<RecordLine> caseEdited = many;
    // 100014x still sorts between 100014 and 100016, so the edit keeps the order.
    caseEdited[7] = caseEdited[7] + "x";
    QList<RecordLine> upper = many;
    upper[7] = upper[7] + "X";
    // clang-format off
    QTest::newRow("nothing changed here")       << many << many << fewAdded;
    QTest::newRow("a few deleted here")         << many << fewDeleted << fewAdded;
    QTest::newRow("a few added here")           << many << fewAdded << fewDeleted;
    QTest::newRow("a few changed on both sides") << many << fewDeleted << caseEdited;
    // The base has 100014, ours 100014x and the file 100014X. Both sides replaced the same card,
    // and the result holds only 100014x.
    QTest::newRow("equal but for case, ours kept") << many << caseEdited << upper;
    QTest::newRow("deleted here, in the file too") << many << fewDeleted << fewDeleted;
    // The three lists meet only at a few numbers, such as 100000, so changes are dense on both
    // sides.
    QTest::newRow("everything different")       << Numbered(300, 3) << Numbered(300, 5) << Numbered(300, 7);
    // Without a base nothing counts as deleted, so the result is the union of both sides.
    QTest::newRow("empty base")                 << QList<RecordLine>{} << Numbered(50, 3) << Numbered(50, 2);
    // All our lines are in the base and none in the file, so they count as deleted there and the
    // result is empty.
    QTest::newRow("empty file")                 << many << fewDeleted << QList<RecordLine>{};
    // clang-format on
}

void TestKnownOrderLines::mergeKeepsItsDefinition()
{
    QFETCH(QList<RecordLine>, base);
    QFETCH(QList<RecordLine>, ours);
    QFETCH(QList<RecordLine>, file);
    const RecordCollation collation{QLocale::c()};
    QCOMPARE(MergeLines(base, ours, file, collation),
             MergedByDefinition(base, ours, file, collation));
    // The store sharing the base's lines, as after a load.
    const QList<RecordLine> shared = base;
    QCOMPARE(MergeLines(base, shared, file, collation),
             MergedByDefinition(base, shared, file, collation));
}

QTEST_GUILESS_MAIN(TestKnownOrderLines)
#include "tst_knownorderlines.moc"
