// The save's two ways of gathering lines (whole spans of a file's buffer,
// or line by line) write the same bytes: each line followed by CR LF.
#include "record/datasavefile.h"
#include "record/sortedlines.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <span>
#include <vector>

namespace {

using Runs = std::vector<QList<RecordLine>>;

// Built on the first call and shared by every later one; the C locale keeps the order of the lines
// independent of the machine's language settings.
const RecordCollation &Collation()
{
    static const RecordCollation collation{QLocale::c()};
    return collation;
}

QList<RecordLine> LinesOf(const QByteArray &file)
{
    return SortedUniqueLines(file, Collation());
}

// Each line of a CR LF file of `count` numbered cards, in order, so the
// lines lie in the file's buffer as they are written.
QByteArray NumberedFile(int count, int width)
{
    // Zero padding gives all the numbers the same length, so sorting them as text keeps them in
    // counting order. With a width of 12 each line takes 12 + 10 + 2 = 24 bytes.
    QByteArray file;
    for (int i = 0; i < count; ++i)
        file += QByteArray::number(i).rightJustified(width, '0') + ",1,2,3,4,5\r\n";
    return file;
}

// The reference bytes are joined here without DataSaveFile, so both gatherings are measured
// against something neither of them produced.
QByteArray Expected(const Runs &runs)
{
    QByteArray bytes;
    for (const QList<RecordLine> &run : runs) {
        for (const RecordLine &line : run)
            bytes.append(line.constData(), line.size()).append("\r\n", 2);
    }
    return bytes;
}

// Saves the runs with one gathering and returns what the file then holds. A failed open gives a
// short text instead, which matches no row's expected bytes, so the comparison in the test fails.
QByteArray Saved(const QString &fileName, const Runs &runs, DataSaveFile::Gathering gathering)
{
    // The spans only point at the elements of `runs`, which must stay unchanged until WriteLines
    // returns.
    std::vector<std::span<const RecordLine>> spans;
    // Open takes the size before any line is written, so it is summed up first, with 2 for each CR
    // LF: "a,1" counts 5.
    qint64 size = 0;
    for (const QList<RecordLine> &run : runs) {
        spans.emplace_back(run.constData(), size_t(run.size()));
        for (const RecordLine &line : run)
            size += line.size() + 2;
    }
    {
        // The inner scope destroys the save object before the file is read back.
        DataSaveFile file(fileName);
        if (!file.Open(size))
            return "not opened";
        file.WriteLines(LineRuns(spans.data(), spans.size()), gathering);
        file.Commit();
    }
    QFile written(fileName);
    return written.open(QIODevice::ReadOnly) ? written.readAll() : "not read";
}

} // namespace

// Lets QTest carry Runs in a data column and QFETCH take it out again.
Q_DECLARE_METATYPE(Runs)

class TestLineGathering : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesEitherWay_data();
    void sameBytesEitherWay();
};

void TestLineGathering::sameBytesEitherWay_data()
{
    QTest::addColumn<Runs>("runs");
    const QList<RecordLine> crlf = LinesOf("a,1\r\nb,2\r\nc,3\r\nd,4\r\n");
    const RecordLine card = "bb,9,9,9,9,9";
    QTest::newRow("CR LF file") << Runs{crlf};
    QTest::newRow("LF file") << Runs{LinesOf("a,1\nb,2\nc,3\n")};
    QTest::newRow("lone CR file") << Runs{LinesOf("a,1\rb,2\rc,3")};
    QTest::newRow("mixed line ends") << Runs{LinesOf("a,1\r\nb,2\nc,3\rd,4\r\ne,5")};
    QTest::newRow("unterminated last line") << Runs{LinesOf("a,1\r\nb,2\r\nc,3")};
    QTest::newRow("empty lines") << Runs{LinesOf("\r\na,1\r\n\r\nb,2\r\n")};
    QTest::newRow("out of order") << Runs{LinesOf("d,4\r\nb,2\r\nc,3\r\na,1\r\n")};
    QTest::newRow("inserted in the middle") << Runs{crlf.mid(0, 2), {card}, crlf.mid(2)};
    QTest::newRow("inserted at the start") << Runs{{}, {"0,0"}, crlf};
    QTest::newRow("inserted at the end") << Runs{crlf, {"z,26"}, {}};
    // Leaves out "b,2", so the two runs have a gap between them in the file's buffer.
    QTest::newRow("removed") << Runs{crlf.mid(0, 1), crlf.mid(2)};
    QTest::newRow("removed, inserted") << Runs{crlf.mid(0, 1), {card}, crlf.mid(2)};
    const QList<RecordLine> other = LinesOf("e,5\r\nf,6\r\n");
    // A single run whose neighbours "d,4" and "e,5" come from different files.
    QTest::newRow("two buffers") << Runs{crlf + other};
    QTest::newRow("not from a buffer") << Runs{{"a,1", "b,2", "c,3"}};
    QTest::newRow("empty register") << Runs{};
    QTest::newRow("empty runs") << Runs{{}, {}};
    // Spans cut where the 1 MiB buffer fills, lines longer than it.
    const QList<RecordLine> many = LinesOf(NumberedFile(100'000, 12));
    // 100,000 lines of 24 bytes are 2.4 million bytes, enough to fill the buffer more than twice.
    QTest::newRow("many lines") << Runs{many.mid(0, 50'000), {"00000049999x,0"}, many.mid(50'000)};
    const QByteArray huge(3 << 20, '7');
    QTest::newRow("longer than the buffer") << Runs{LinesOf("a,1\r\n" + huge + "\r\nz,2\r\n")};
}

void TestLineGathering::sameBytesEitherWay()
{
    QFETCH(Runs, runs);
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString fileName = directory.filePath(QStringLiteral("chipnote.txt"));
    const QByteArray expected = Expected(runs);
    const QByteArray spans = Saved(fileName, runs, DataSaveFile::Gathering::Spans);
    // Comparing sizes first reports both numbers on a mismatch; QVERIFY then checks megabytes of
    // content without printing them.
    QCOMPARE(spans.size(), expected.size());
    QVERIFY(spans == expected);
    QVERIFY(Saved(fileName, runs, DataSaveFile::Gathering::OneByOne) == expected);
}

QTEST_GUILESS_MAIN(TestLineGathering)
#include "tst_linegathering.moc"
