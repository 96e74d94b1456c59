/*
 * Checks the text form of a card: splitting a line into comma-separated fields, joining fields
 * back into a line, showing raw bytes as text and cutting bytes to a length. The table-driven
 * tests come in pairs: QtTest runs the _data function first, then calls its partner once per row,
 * which fetches the columns by name. No state passes between tests, so their order does not
 * matter.
 */
#include "record/recordline.h"
#include "recordtostring.h"

#include <QTest>

// Lets a RecordFields value travel through a test column, where addColumn and QFETCH handle it as
// a meta-type.
Q_DECLARE_METATYPE(RecordFields)

class TestRecordLine : public QObject
{
    Q_OBJECT
private slots:
    void getField_data();
    void getField();
    void getFieldLeavesSourceAlone();
    void composeOrder();
    void roundTrip_data();
    void roundTrip();
    void commaInValueShiftsLaterFields();
    void displayText_data();
    void displayText();
    void utf8Start_data();
    void utf8Start();
};

void TestRecordLine::getField_data()
{
    QTest::addColumn<QByteArray>("delimiter");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("n");
    QTest::addColumn<QByteArray>("expected");

    // clang-format off
    QTest::newRow("middle")                       << QByteArray(",") << QByteArray("a,b,c")  << 2 << QByteArray("b");
    QTest::newRow("last")                         << QByteArray(",") << QByteArray("a,b,c")  << 3 << QByteArray("c");
    QTest::newRow("last, trailing comma")         << QByteArray(",") << QByteArray("a,b,c,") << 3 << QByteArray("c");
    QTest::newRow("first")                        << QByteArray(",") << QByteArray("a,b,c")  << 1 << QByteArray("a");
    QTest::newRow("beyond end")                   << QByteArray(",") << QByteArray("a,b")    << 5 << QByteArray();
    QTest::newRow("one past end")                 << QByteArray(",") << QByteArray("a,b")    << 3 << QByteArray();
    // A trailing comma ends field 2 and does not open field 3. An empty result therefore cannot
    // tell an empty field from an absent one.
    QTest::newRow("trailing comma adds no field") << QByteArray(",") << QByteArray("a,b,")   << 3 << QByteArray();
    QTest::newRow("empty field")                  << QByteArray(",") << QByteArray("a,,c")   << 2 << QByteArray();
    QTest::newRow("after empty field")            << QByteArray(",") << QByteArray("a,,c")   << 3 << QByteArray("c");
    // Fields 1 to 5 are the empty stretches before each comma; 6 asks for what follows the last
    // one.
    for (int n = 1; n <= 6; ++n)
        QTest::addRow("five commas, field %d", n) << QByteArray(",") << QByteArray(",,,,,")  << n << QByteArray();
    QTest::newRow("empty source")                 << QByteArray(",") << QByteArray()         << 1 << QByteArray();
    // Fields count from 1, so 0 and negative numbers select nothing rather than counting from the
    // end.
    QTest::newRow("field 0")                      << QByteArray(",") << QByteArray("x")      << 0 << QByteArray();
    QTest::newRow("negative field")               << QByteArray(",") << QByteArray("x,y")    << -1 << QByteArray();
    QTest::newRow("no delimiter")                 << QByteArray(",") << QByteArray("alone")  << 1 << QByteArray("alone");
    QTest::newRow("ordinary bytes")               << QByteArray(",") << QByteArray("a b+c-d\xc3\xa9,e") << 1 << QByteArray("a b+c-d\xc3\xa9");
    // The explicit lengths matter: without them QByteArray would stop at the NUL and hold just
    // "a".
    QTest::newRow("NUL is data")                  << QByteArray(",") << QByteArray("a\0b,c", 5) << 1 << QByteArray("a\0b", 3);
    QTest::newRow("other delimiter")              << QByteArray(";") << QByteArray("a,b;c")  << 2 << QByteArray("c");
    // With no delimiter to look for, even field 1 is empty, unlike the row where the delimiter is
    // given but does not occur.
    QTest::newRow("empty delimiter")              << QByteArray()    << QByteArray("a,b")    << 1 << QByteArray();
    // clang-format on
}

void TestRecordLine::getField()
{
    QFETCH(QByteArray, delimiter);
    QFETCH(QByteArray, source);
    QFETCH(int, n);
    QFETCH(QByteArray, expected);
    // QByteArray compares null and empty as equal, so these rows do not fix which of the two comes
    // back.
    QCOMPARE(GetField(delimiter, source, n), expected);
}

void TestRecordLine::getFieldLeavesSourceAlone()
{
    const QByteArray source("a,b");
    // Deliberately not const, so that the check would still notice a GetField that cut fields off
    // its argument.
    QByteArray copy = source;
    GetField(",", copy, 2);
    QCOMPARE(copy, source);
}

void TestRecordLine::composeOrder()
{
    const RecordFields card{"+36 30 123 4567", "1111",     "2222",
                            "33333333",        "44444444", "8936300000000000001"};
    // The six values all differ, so two fields swapped in the output would show.
    QCOMPARE(card.ToLine(),
             QByteArray("+36 30 123 4567,1111,2222,33333333,44444444,8936300000000000001"));
    // Empty fields keep their commas: six fields give five separators, which holds every later
    // field in its position.
    QCOMPARE(RecordFields{}.ToLine(), QByteArray(",,,,,"));
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    QCOMPARE((RecordFields{"p", "", "", "", "", ""}.ToLine()), QByteArray("p,,,,,"));
}

void TestRecordLine::roundTrip_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<RecordFields>("fields");
    // clang-format off
    QTest::newRow("full")                 << QByteArray("1,2,3,4,5,6")     << RecordFields{"1", "2", "3", "4", "5", "6"};
    QTest::newRow("short line")           << QByteArray("1,2")             << RecordFields{"1", "2", "", "", "", ""};
    QTest::newRow("extra fields dropped") << QByteArray("1,2,3,4,5,6,7,8") << RecordFields{"1", "2", "3", "4", "5", "6"};
    QTest::newRow("empty")                << QByteArray()                  << RecordFields{};
    // clang-format on
}

void TestRecordLine::roundTrip()
{
    QFETCH(QByteArray, line);
    QFETCH(RecordFields, fields);
    QCOMPARE(RecordFields::FromLine(line), fields);
    // The fields are compared, not the text: "1,2" is written back as "1,2,,,," and "7,8" is gone
    // from the longest row, yet both read back to the same fields.
    QCOMPARE(RecordFields::FromLine(fields.ToLine()), fields);
}

void TestRecordLine::commaInValueShiftsLaterFields()
{
    const RecordFields typed{"phone", "12,34", "pin2", "puk1", "puk2", "sim"};
    const RecordFields read = RecordFields::FromLine(typed.ToLine());
    // Commas are not escaped. The line has seven pieces, so "12,34" fills two fields, the rest
    // move up by one and "sim" falls off the end.
    QCOMPARE(read, (RecordFields{"phone", "12", "34", "pin2", "puk1", "puk2"}));
}

void TestRecordLine::displayText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    // clang-format off
    QTest::newRow("UTF-8")           << QByteArray("Kov\xc3\xa1" "cs \xc5\x91") << "Kovács ő";
    QTest::newRow("Latin-2 byte")    << QByteArray("Kov\xe1" "cs Anna")         << "Kovács Anna";
    // A lone lead byte is no valid UTF-8, so it is shown as the character with the same number,
    // U+00C3, instead of being lost.
    QTest::newRow("truncated UTF-8") << QByteArray("ab\xc3")                   << "ab\u00c3";
    QTest::newRow("NUL is text")     << QByteArray("1\0" "2", 3)               << QString::fromUtf8("1\0" "2", 3);
    QTest::newRow("empty")           << QByteArray()                          << "";
    // clang-format on
}

void TestRecordLine::displayText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(DisplayText(bytes), shown);
    QVERIFY(!DisplayText(bytes).contains(QChar::ReplacementCharacter));
}

void TestRecordLine::utf8Start_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QByteArray>("start");
    // clang-format off
    QTest::newRow("short enough")        << QByteArray("abc")          << 5 << QByteArray("abc");
    QTest::newRow("ASCII cut")           << QByteArray("abcdef")       << 3 << QByteArray("abc");
    // Two bytes would end between \xc3 and \xa9, so the cut moves back to before the character.
    // The result may be shorter than maxBytes.
    QTest::newRow("inside a 2-byte char") << QByteArray("a\xc3\xa9z")  << 2 << QByteArray("a");
    QTest::newRow("after a 2-byte char") << QByteArray("a\xc3\xa9z")  << 3 << QByteArray("a\xc3\xa9");
    QTest::newRow("inside a 4-byte char") << QByteArray("\xf0\x9f\x98\x80x") << 3 << QByteArray();
    // A character followed by stray continuation bytes: cut between strays.
    QTest::newRow("stray continuation")  << QByteArray("\xe2\x82\xac\x80\x80x") << 4 << QByteArray("\xe2\x82\xac\x80");
    // \xe1 looks like the lead of a 3-byte character, but "c" does not continue it, so it is kept
    // as a single byte.
    QTest::newRow("8-bit text")          << QByteArray("Kov\xe1" "cs")  << 4 << QByteArray("Kov\xe1");
    // clang-format on
}

void TestRecordLine::utf8Start()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxBytes);
    QFETCH(QByteArray, start);
    QCOMPARE(Utf8Start(bytes, maxBytes).toByteArray(), start);
}

// The generated main creates no application object, so tests added here cannot rely on one.
QTEST_APPLESS_MAIN(TestRecordLine)
#include "tst_recordline.moc"
