#include "record/cardchangeplan.h"

#include <QTest>

// One plan of a card change, followed alike by the store and by the lines
// written to the file.
class TestCardChangePlan : public QObject
{
    Q_OBJECT
private slots:
    void planFollowsTheCollation_data();
    void planFollowsTheCollation();
};

void TestCardChangePlan::planFollowsTheCollation_data()
{
    // The store "b", "d", "f", "h"; a card saved in place of one of them (or
    // as a new one). -1: nothing removed, or nothing inserted.
    QTest::addColumn<QByteArray>("replaced");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("insertedAt");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("new, first") << QByteArray() << QByteArray("a") << -1 << 0
                                << QByteArray("a b d f h");
    QTest::newRow("new, inside") << QByteArray() << QByteArray("e") << -1 << 2
                                 << QByteArray("b d e f h");
    QTest::newRow("new, at the end")
        << QByteArray() << QByteArray("i") << -1 << 4 << QByteArray("b d f h i");
    // The stored card stays, the saved one is not added.
    QTest::newRow("new, equal to a stored one")
        << QByteArray() << QByteArray("F") << -1 << -1 << QByteArray("b d f h");
    QTest::newRow("edited, moves up")
        << QByteArray("f") << QByteArray("c") << 2 << 1 << QByteArray("b c d h");
    QTest::newRow("edited, moves down")
        << QByteArray("d") << QByteArray("g") << 1 << 3 << QByteArray("b f g h");
    QTest::newRow("edited, in place")
        << QByteArray("d") << QByteArray("e") << 1 << 2 << QByteArray("b e f h");
    QTest::newRow("edited, same card")
        << QByteArray("d") << QByteArray("D") << 1 << 1 << QByteArray("b D f h");
    QTest::newRow("edited first, to the end")
        << QByteArray("b") << QByteArray("z") << 0 << 4 << QByteArray("d f h z");
    QTest::newRow("edited last, to the front")
        << QByteArray("h") << QByteArray("a") << 3 << 0 << QByteArray("a b d f");
    // The edited card goes; the stored card equal to the saved one stays.
    QTest::newRow("edited into a card after it")
        << QByteArray("d") << QByteArray("F") << 1 << -1 << QByteArray("b f h");
    QTest::newRow("edited into a card before it")
        << QByteArray("f") << QByteArray("B") << 2 << -1 << QByteArray("b d h");
}

void TestCardChangePlan::planFollowsTheCollation()
{
    QFETCH(QByteArray, replaced);
    QFETCH(QByteArray, saved);
    QFETCH(int, removed);
    QFETCH(int, insertedAt);
    QFETCH(QByteArray, after);
    RecordStore store(QLocale::c());
    store.Replace({"b", "d", "f", "h"});
    const int position = replaced.isEmpty() ? -1 : store.IndexOf(replaced);
    QVERIFY(replaced.isEmpty() || position >= 0);

    const CardChangePlan plan = CardChangePlan::Of(store, {saved, position});
    QCOMPARE(plan.line, saved);
    QCOMPARE(plan.removed.value_or(-1), removed);
    QCOMPARE(plan.insertedAt.value_or(-1), insertedAt);

    // The lines written: the store's runs with the saved card between them.
    QList<RecordLine> written;
    const ChangedLines changedLines(store, plan); // the runs point into it
    for (const std::span<const RecordLine> run : changedLines.Runs()) {
        QVERIFY(!run.empty());
        written.append(QList<RecordLine>(run.begin(), run.end()));
    }
    const QList<RecordLine> expected = after.split(' ');
    QCOMPARE(written, expected);

    RecordStore changed(store);
    plan.ApplyTo(changed);
    QCOMPARE(changed.Lines(), expected);
    if (plan.insertedAt)
        QCOMPARE(changed.Get(plan.InsertedAfterRemoval()), saved);
}

QTEST_GUILESS_MAIN(TestCardChangePlan)
#include "tst_cardchangeplan.moc"
