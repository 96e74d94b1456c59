/*
 * Pins down the order in which record lines are sorted and found, by running small tables of byte
 * strings through RecordCollation and the functions beside it. QtTest calls a slot ending in _data
 * first to fill the rows, then runs the slot of the same name once for each row. Compare is the
 * yardstick: its own results are checked directly, and the sort keys, key prefixes and store
 * lookups are then held against the same order. Lines are raw bytes, so NULs, ill-formed UTF-8 and
 * ignorable characters appear as input on purpose. The one state shared between tests is the
 * process environment, which userLocale changes and puts back.
 */
#include "record/recordcollation.h"
#include "record/recordline.h"
#include "record/recordstore.h"

#include <QTest>

#include <unicode/ucol.h>

#include <cstdlib>
#include <cstring>

using namespace Qt::StringLiterals;

class TestCollation : public QObject
{
    Q_OBJECT
private slots:
    void equalExactlyApartFromCase_data();
    void equalExactlyApartFromCase();
    void order_data();
    void order();
    void sortKeysAgreeWithCompare();
    void foldCase_data();
    void foldCase();
    void userLocale_data();
    void userLocale();
    void controlsLeftOutAreIgnoredByTheCollation();
    void splitBefore_data();
    void splitBefore();
    void valueThatIsNotUtf8IsOrderedAndFoundAsShown();
};

namespace {
// Gives the UTF-8 bytes of a char8_t literal. The length is found by looking for the ending NUL,
// so rows with a NUL inside use QByteArray with an explicit length instead.
QByteArray u8(const char8_t *text)
{
    return QByteArray(reinterpret_cast<const char *>(text));
}
} // namespace

void TestCollation::equalExactlyApartFromCase_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    // clang-format off
    QTest::newRow("ascii case")             << "C"     << QByteArray("Nagy,1") << QByteArray("nAGY,1")       << true;
    QTest::newRow("accented case")          << "C"     << u8(u8"Éva")          << u8(u8"éVA")                << true;
    // Hungarian collation rules list cs, Cs and CS as one letter, but not cS. A collator given the
    // raw text would therefore see different letters here, and the row demands that the two
    // spellings are equal all the same. The next row does this for gy.
    QTest::newRow("hu digraph Cs/cS")       << "hu_HU" << QByteArray("Csaba")  << QByteArray("cSaba")        << true;
    QTest::newRow("hu digraph Gy/gY")       << "hu_HU" << QByteArray("Nagy")   << QByteArray("nagY")         << true;
    QTest::newRow("accent differs")         << "hu_HU" << u8(u8"Eva")          << u8(u8"Éva")                << false;
    // The literal is split because b is a hex digit: "\x01b" would be the single character 0x1B.
    QTest::newRow("control char")           << "C"     << QByteArray("ab")     << QByteArray("a\x01" "b")    << false;
    // Without the length 3 the array would end at the NUL and hold just "a".
    QTest::newRow("NUL byte")               << "C"     << QByteArray("ab")     << QByteArray("a\0b", 3)      << false;
    // A soft hyphen has no weight in the collation, so ICU alone finds these two equal. Lines that
    // differ in such a character must still count as different cards.
    QTest::newRow("soft hyphen")            << "C"     << QByteArray("ab")     << u8(u8"a\u00ADb")           << false;
    QTest::newRow("zero-width space")       << "C"     << QByteArray("ab")     << u8(u8"a\u200Bb")           << false;
    QTest::newRow("superscript two")        << "C"     << QByteArray("2")      << u8(u8"²")                  << false;
    QTest::newRow("full-width digit")       << "C"     << QByteArray("1")      << u8(u8"１")                 << false;
    // Both bytes decode to U+FFFD, so a comparison of the decoded text could not tell them apart;
    // the bytes themselves have to decide.
    QTest::newRow("invalid bytes")          << "C"     << QByteArray("\xff")   << QByteArray("\xfe")         << false;
    QTest::newRow("invalid byte vs U+FFFD") << "C"     << QByteArray("\xff")   << u8(u8"\uFFFD")             << false;
    QTest::newRow("empty vs NUL")           << "C"     << QByteArray()         << QByteArray("\0", 1)        << false;
    QTest::newRow("trailing comma matters") << "C"     << QByteArray("a,b")    << QByteArray("a,b,")         << false;
    // clang-format on
}

void TestCollation::equalExactlyApartFromCase()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    const RecordCollation collation{QLocale(locale)};
    QCOMPARE(collation.Compare(a, b) == 0, equal);
    QCOMPARE(collation.Compare(b, a) == 0, equal);
    // Opposite signs are required: if both calls returned 1, this would compare false with true
    // and fail. A sort needs this for its result to be well defined.
    if (!equal)
        QCOMPARE(collation.Compare(a, b) < 0, collation.Compare(b, a) > 0);
}

void TestCollation::order_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("smaller");
    QTest::addColumn<QByteArray>("larger");

    QTest::newRow("empty first") << "C" << QByteArray() << QByteArray(",,,,,");
    QTest::newRow("empty before NUL") << "C" << QByteArray() << QByteArray("\0", 1);
    // In byte order B (0x42) comes before a (0x61), so this row fails if case is allowed to
    // decide.
    QTest::newRow("case does not order") << "C" << QByteArray("apple") << QByteArray("Banana");
    QTest::newRow("accent after plain") << "C" << u8(u8"elem") << u8(u8"élem");
    QTest::newRow("root: cs before cz") << "C" << QByteArray("csak") << QByteArray("czak");
    // Hungarian cs is a letter of its own that follows c. "czak" starts with plain c and so comes
    // first, although s is before z.
    QTest::newRow("hungarian: cz before cs") << "hu_HU" << QByteArray("czak") << QByteArray("csak");
    // In Hungarian ö is a separate letter after o, so the first letter decides. Were ö only an
    // accented o, the second letters would decide and put "öa" first.
    QTest::newRow("hungarian: o before ö") << "hu_HU" << u8(u8"oz") << u8(u8"öa");
    QTest::newRow("digits") << "C" << QByteArray("+36 20") << QByteArray("+36 30");
}

void TestCollation::order()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, smaller);
    QFETCH(QByteArray, larger);
    const RecordCollation collation{QLocale(locale)};
    QVERIFY(collation.Compare(smaller, larger) < 0);
    QVERIFY(collation.Compare(larger, smaller) > 0);
}

void TestCollation::sortKeysAgreeWithCompare()
{
    // Bulk loading sorts by keys, searching uses Compare: they must agree.
    const QList<QByteArray> samples = {
        "",           "a",          "A",          "Csaba",        "cSaba",    "csak",     "czak",
        "\xff",       "\xfe",       "a\0b",       "ab",           "+36 30 1", "+3630 1",  ",,,,,",
        u8(u8"Ádám"), u8(u8"adam"), u8(u8"Ödön"), u8(u8"ödön,1"), u8(u8"ﬀ"),  u8(u8"ff"), "Z"};
    // Past a long ignorable start, a key's first bytes come from far into
    // the line, where only part of it may have been looked at.
    // Zero-width spaces are 3 bytes, soft hyphens 2.
    const QByteArray zeroWidthSpaces = u8(u8"\u200B").repeated(341); // 1023 bytes
    // One byte less than the other filler, because Á takes two bytes: it fills bytes 1023 and 1024
    // of its line.
    const QByteArray softHyphens = u8(u8"\u00AD").repeated(511);     // 1022 bytes
    // After 1023 bytes of filler the c is byte 1024 and the s byte 1025. A look at just the first
    // 1024 bytes would end between the two letters of Hungarian cs and take it for a plain c.
    const QList<QByteArray> longSamples = {zeroWidthSpaces + "csak", zeroWidthSpaces + "czak",
                                           softHyphens + u8(u8"Ádám"), zeroWidthSpaces + "adam",
                                           QByteArray(1023, '\x01') + "csak"};
    for (const char *name : {"C", "hu_HU", "de_DE"}) {
        const RecordCollation collation{QLocale(QString::fromLatin1(name))};
        for (const QByteArray &a : samples + longSamples) {
            for (const QByteArray &b : samples + longSamples) {
                std::vector<unsigned char> ka, kb;
                collation.AppendSortKey(a, ka);
                collation.AppendSortKey(b, kb);
                // strcmp relies on a zero byte that ends each key and occurs nowhere before its
                // end.
                const int byKey = std::strcmp(reinterpret_cast<const char *>(ka.data()),
                                              reinterpret_cast<const char *>(kb.data()));
                const int byCompare = collation.Compare(a, b);
                for (int size : {1, 4, 31}) {
                    // The buffers start as zeros, so memcmp reads defined bytes even where a key
                    // is shorter than the prefix.
                    std::vector<unsigned char> pa(static_cast<size_t>(size)),
                        pb(static_cast<size_t>(size));
                    const bool wholeA = collation.SortKeyPrefix(a, pa.data(), size);
                    const bool wholeB = collation.SortKeyPrefix(b, pb.data(), size);
                    const int byPrefix = std::memcmp(pa.data(), pb.data(), size_t(size));
                    // A difference within the prefix must already give the final order. Equal
                    // prefixes prove nothing unless both calls report that the whole key fitted;
                    // only then must the full keys be equal too.
                    if (byPrefix != 0)
                        QVERIFY2((byPrefix < 0) == (byCompare < 0), (a + " / " + b).constData());
                    else if (wholeA && wholeB)
                        QCOMPARE(byKey, 0);
                }
                // Equal keys leave the decision to the folded bytes. "a" and "A" share key and
                // folded form, so Compare gives 0; "adam" with and without leading zero-width
                // spaces folds differently, so Compare must not give 0 even if the keys match.
                if (byKey != 0)
                    QVERIFY2((byKey < 0) == (byCompare < 0), (a + " / " + b).constData());
                else
                    QVERIFY2((FoldCase(a) == FoldCase(b)) == (byCompare == 0),
                             (a + " / " + b).constData());
            }
        }
    }
}

void TestCollation::foldCase_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("folded");
    QTest::newRow("ascii") << QByteArray("AbC,12") << QByteArray("abc,12");
    QTest::newRow("hungarian") << u8(u8"ŐRÜLT Ű") << u8(u8"őrült ű");
    // Case folding maps both Σ and the final form ς to σ, whereas plain lower-casing would leave ς
    // as it is.
    QTest::newRow("greek final sigma kept apart") << u8(u8"Σς") << u8(u8"σσ");
    // 0xFF never occurs in UTF-8 and 0xC3 lacks its second byte. Both must come through unchanged,
    // or lines with different bad bytes would fold to the same text.
    QTest::newRow("invalid bytes kept") << QByteArray("A\xff\xc3") << QByteArray("a\xff\xc3");
    QTest::newRow("NUL kept") << QByteArray("A\0B", 3) << QByteArray("a\0b", 3);
}

void TestCollation::foldCase()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, folded);
    QCOMPARE(FoldCase(line), folded);
}

void TestCollation::userLocale_data()
{
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QByteArray>("lcCollate");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QString>("expected");
    // clang-format off
    //                                 LC_ALL            LC_COLLATE        LANG              collation
    QTest::newRow("LC_ALL wins")      << "hu_HU.UTF-8"_ba << "de_DE.UTF-8"_ba << "en_US.UTF-8"_ba << "hu_HU";
    QTest::newRow("then LC_COLLATE")  << ""_ba            << "de_DE.UTF-8"_ba << "en_US.UTF-8"_ba << "de_DE";
    QTest::newRow("then LANG")        << ""_ba            << ""_ba            << "hu_HU.UTF-8"_ba << "hu_HU";
    // Both the codeset after the dot and the modifier after the @ are dropped; only language and
    // country choose the collation.
    QTest::newRow("modifier")         << ""_ba            << ""_ba            << "hu_HU@euro"_ba  << "hu_HU";
    // C in LC_ALL is a real choice and hides LANG, while an empty variable counts as not set and
    // passes the question on.
    QTest::newRow("C")                << "C"_ba           << ""_ba            << "hu_HU.UTF-8"_ba << "C";
    QTest::newRow("C.UTF-8")          << "C.UTF-8"_ba     << ""_ba            << ""_ba            << "C";
    QTest::newRow("POSIX")            << ""_ba            << "POSIX"_ba       << ""_ba            << "C";
    QTest::newRow("nothing")          << ""_ba            << ""_ba            << ""_ba            << "C";
    // clang-format on
}

void TestCollation::userLocale()
{
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lcCollate);
    QFETCH(QByteArray, lang);
    QFETCH(QString, expected);
    const QByteArray saved[] = {qgetenv("LC_ALL"), qgetenv("LC_COLLATE"), qgetenv("LANG")};
    qputenv("LC_ALL", lcAll);
    qputenv("LC_COLLATE", lcCollate);
    qputenv("LANG", lang);
    const QString name = UserCollationLocale().name();
    qputenv("LC_ALL", saved[0]);
    qputenv("LC_COLLATE", saved[1]);
    qputenv("LANG", saved[2]);
    // Compared only after the environment is back, since a failing QCOMPARE returns at once and
    // would leave the changed variables to later tests.
    QCOMPARE(name, expected);
}

// The comparison leaves out the control characters that the collations
// ignore anyway (a file of NUL bytes is keyed at once): ICU itself, given
// them, must find no difference in any of these locales.
void TestCollation::controlsLeftOutAreIgnoredByTheCollation()
{
    std::u16string controls;
    for (char16_t c = 0; c < 0x20; ++c) {
        // Leaves out 0x09 to 0x0D, tab to carriage return: they are white space with weights of
        // their own in the collation, so they do order lines.
        if (c <= 0x08 || c >= 0x0E)
            controls += c;
    }
    controls += u'\x7F';
    // The controls stand both inside and at the end of the text, so neither place may make a
    // difference.
    const std::u16string with = u"a" + controls + u"b" + controls;
    const std::u16string without = u"ab";
    for (const char *locale : {"root", "hu_HU", "de_DE", "fr_FR", "sv_SE", "ja_JP", "ar"}) {
        UErrorCode status = U_ZERO_ERROR;
        UCollator *collator = ucol_open(locale, &status);
        QVERIFY(U_SUCCESS(status));
        // At secondary strength letters and accents count and case does not.
        ucol_setStrength(collator, UCOL_SECONDARY);
        // The lengths are passed because the text contains U+0000, where a search for the
        // terminator would stop.
        const UCollationResult order = ucol_strcoll(collator, with.data(), int32_t(with.size()),
                                                    without.data(), int32_t(without.size()));
        ucol_close(collator);
        QVERIFY2(order == UCOL_EQUAL, locale);
    }
    // Those lines are still other cards than the line without them.
    const RecordCollation collation{QLocale(QStringLiteral("hu_HU"))};
    // Even though the collation ignores the trailing NULs, the comparison must fall back on
    // something that sees them.
    QVERIFY(collation.Compare(QByteArray("ab\0\0\0", 5), "ab") != 0);
}

// A value read from an 8-bit file, "\xC9va", is shown as "Éva": it sorts
// where "Éva" sorts, and typing "év" finds it.
void TestCollation::valueThatIsNotUtf8IsOrderedAndFoundAsShown()
{
    const RecordCollation collation{QLocale(QStringLiteral("hu_HU"))};
    QCOMPARE(DisplayText(QByteArray("\xC9va")), u"Éva"_s);
    QVERIFY(collation.Compare("\xC9va,1", u8(u8"Évb,1")) < 0);
    QVERIFY(collation.Compare("\xC9vc,1", u8(u8"Évb,1")) > 0);
    QVERIFY(collation.Compare("\xC9va,1", "Eva,1") > 0);
    // A UTF-8 value beside it keeps its own reading.
    QVERIFY(collation.Compare(u8(u8"\xC9va,Ödön"), u8(u8"\xC9va,Zoli")) < 0);

    RecordStore store{QLocale(QStringLiteral("hu_HU"))};
    const QList<RecordLine> lines{"Anna,1,2,3,4,5", "\xC9va,1,2,3,4,5", "Zoli,1,2,3,4,5"};
    store.Replace(lines);
    // The range is half open: first match 1, end 2, so only the middle line matches. The query is
    // UTF-8 while the stored value is the single byte 0xC9, so the two can meet only through the
    // displayed text.
    QCOMPARE(store.PrefixRange(u8(u8"év")), std::make_pair(1, 2));
    QCOMPARE(store.PrefixRange(u8(u8"ÉVA")), std::make_pair(1, 2));
    QCOMPARE(store.IndexOf("\xC9va,1,2,3,4,5"), 1);
}

void TestCollation::splitBefore_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("text");
    // The byte at `end` may differ from line to line, so a cut there could fall before a combining
    // mark in one of them. The expected cuts are therefore starts of characters that are wholly
    // shared; 0 means that nothing can be cut off.
    QTest::addColumn<int>("end"); // the bytes all lines of a group share
    QTest::addColumn<int>("split");
    // clang-format off
    QTest::newRow("root: between two plain letters")  << "C"     << QByteArray("xxcs")    << 3 << 2;
    // Hungarian also writes a doubled cs as ccs, so a c may itself continue a contraction.
    // Position 2 is refused for that reason and the cut moves back to 1, before the second x.
    QTest::newRow("hu: not inside c+s, nor before c")  << "hu_HU" << QByteArray("xxcs")    << 3 << 1;
    QTest::newRow("hu: not inside d+zs")               << "hu_HU" << QByteArray("xdzs")    << 3 << 0;
    // Going back from 5, the NULs at 4 and 3 are left out by the comparison and the c at 2 may
    // belong to a contraction, which leaves the x at 1.
    QTest::newRow("hu: left-out NULs join c and s")    << "hu_HU" << QByteArray("xxc\0\0s", 6) << 5 << 1;
    QTest::newRow("root: not at NULs")                 << "C"     << QByteArray("xx\0\0y", 5) << 4 << 1;
    // The accent fills bytes 3 and 4 and cannot start a rest, so the cut goes before the e at 2.
    QTest::newRow("a combining mark stays with e")     << "C"     << u8(u8"xxe\u0301y") << 5 << 2;
    QTest::newRow("not at an ill-formed byte")         << "C"     << QByteArray("xx\xff\xffy") << 4 << 1;
    // Canadian French compares accents from the end of the text, so a rest taken alone could not
    // order the lines as the whole does.
    QTest::newRow("French, backward accents: never")   << "fr_CA" << QByteArray("xxxy")    << 3 << 0;
    QTest::newRow("nothing shared")                    << "C"     << QByteArray("xy")      << 0 << 0;
    // clang-format on
}

// Where lines that share their first `end` bytes may be cut, so that their
// rests alone order them as the whole lines: never inside a contraction,
// before a combining mark, at an ill-formed byte or at a code point the
// comparison leaves out; never with backward accents.
void TestCollation::splitBefore()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, text);
    QFETCH(int, end);
    QFETCH(int, split);
    const RecordCollation collation{QLocale(locale)};
    QCOMPARE(collation.SplitBefore(text, end), qsizetype(split));
}

QTEST_APPLESS_MAIN(TestCollation)
#include "tst_collation.moc"
