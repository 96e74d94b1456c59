// One register on two machines, kept in step by a folder-syncing tool: what
// each machine did while they could not see each other survives the
// conflict copy the tool makes. Each machine is a register and its save path
// in a folder of its own; the tool is played here: a plain sync copies the
// register and its history across, a conflict keeps one side's version in
// both folders and puts the other beside it under a conflict name.
#include "record/cardhistory.h"
#include "record/datafile.h"
#include "record/ownversion.h"
#include "record/recordfilesync.h"
#include "record/recordstore.h"
#include "record/registermerge.h"
#include "record/sortedlines.h"
#include "syscallfaults.h"
#include "testfiles.h"

#include "record/cardregister.h"
#include "record/recorderrors.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <map>
#include <unistd.h>

namespace {

const QString RegisterCopyName =
    QStringLiteral("chipnote.sync-conflict-20261216-101500-ABCDEF7.txt");
const QString HistoryCopyName =
    QStringLiteral(".chipnote.txt.sync-conflict-20261216-101500-ABCDEF7.history");

// The state folder of the machine (see localstate.h) stands for it while
// it works: each machine keeps its own last version and key there.
class AsMachine
{
public:
    explicit AsMachine(const QString &state) : m_before(qgetenv("XDG_STATE_HOME"))
    {
        qputenv("XDG_STATE_HOME", QFile::encodeName(state));
    }
    ~AsMachine() { qputenv("XDG_STATE_HOME", m_before); }
    AsMachine(const AsMachine &) = delete;
    AsMachine &operator=(const AsMachine &) = delete;

private:
    QByteArray m_before;
};

class Machine
{
public:
    // A second running copy on a machine is made with that machine's state.
    explicit Machine(const QString &folder, const QString &state = {})
        : m_folder(folder), m_file(folder + QStringLiteral("/chipnote.txt")),
          m_state(state.isEmpty() ? folder + QStringLiteral(" state") : state)
    {
        QDir().mkpath(folder);
        Start();
    }
    ~Machine()
    {
        const AsMachine as(m_state);
        m_sync.reset();
    }
    void Start()
    {
        const AsMachine as(m_state);
        m_store.Replace({});
        m_sync.reset();
        m_sync = std::make_unique<RecordFileSync>();
        m_sync->SetHistoryWait(std::chrono::hours(1));
        m_sync->Open(m_store, m_file);
    }
    void Add(const RecordLine &line)
    {
        const AsMachine as(m_state);
        m_sync->Save(m_store, m_file, CardChange{line, -1});
    }
    void Edit(const RecordLine &old, const RecordLine &line)
    {
        const AsMachine as(m_state);
        const int position = m_store.IndexOf(old);
        QVERIFY2(position >= 0, old.constData());
        m_sync->Save(m_store, m_file, CardChange{line, position});
    }
    // As the list's delete: the file keeps the card until the next save.
    void Delete(const RecordLine &line)
    {
        const int position = m_store.IndexOf(line);
        QVERIFY2(position >= 0, line.constData());
        m_sync->Deleted(line);
        m_store.Delete(position);
    }
    bool MergeCopies()
    {
        const AsMachine as(m_state);
        return m_sync->SaveConflictCopies(m_store, m_file);
    }
    // As the running program follows its file: the file's cards merged with
    // the store's changes, then the copies beside it looked at.
    void Refresh()
    {
        {
            const AsMachine as(m_state);
            const RecordCollation &collation = m_store.Collation();
            FileIdentity identity;
            RegisterStamp stamp;
            const QList<RecordLine> fileLines =
                SortedUniqueLines(ReadDataFile(m_file, &identity), collation, &stamp);
            const QList<RecordLine> merged =
                MergeLines(m_sync->Base(), m_store.Lines(), fileLines, collation);
            m_sync->NoteCardsPutBack(m_file, fileLines, stamp, collation);
            m_sync->Adopt(fileLines, identity, stamp, collation);
            m_store.Replace(merged);
        }
        MergeCopies();
    }
    const QString &State() const { return m_state; }
    RecordFileSync &Sync() { return *m_sync; }
    RecordStore &Store() { return m_store; }
    void SetHistoryWait(std::chrono::milliseconds wait) { m_sync->SetHistoryWait(wait); }
    qint64 NextWaitingCopy() const { return m_sync->NextWaitingCopy(); }

    const QString &Folder() const { return m_folder; }
    QString Path(const QString &name) const { return m_folder + u'/' + name; }
    const QList<RecordLine> &Cards() const { return m_store.Lines(); }
    QList<RecordLine> FileCards() const { return SortedLines(ReadFileBytes(m_file)); }
    QByteArray RegisterBytes() const { return ReadFileBytes(m_file); }
    QByteArray HistoryBytes() const { return ReadFileBytes(CardHistoryFileName(m_file)); }
    QStringList Entries() const
    {
        return QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    static QList<RecordLine> SortedLines(const QByteArray &bytes)
    {
        QList<RecordLine> lines = bytes.split('\n');
        for (RecordLine &line : lines)
            line.chop(line.endsWith('\r') ? 1 : 0);
        lines.removeAll(QByteArray());
        std::sort(lines.begin(), lines.end());
        return lines;
    }

private:
    QString m_folder;
    QString m_file;
    QString m_state;
    RecordStore m_store{QLocale(QLocale::Hungarian, QLocale::Hungary)};
    std::unique_ptr<RecordFileSync> m_sync;
};

// What the sync tool writes: a new file renamed into place.
void Deliver(const QString &path, const QByteArray &bytes)
{
    if (bytes == "<unreadable>") {
        QFile::remove(path);
        return;
    }
    WriteFixture(path + ".incoming", bytes);
    QVERIFY(::rename(QFile::encodeName(path + ".incoming").constData(),
                     QFile::encodeName(path).constData()) == 0);
}

// Both sides connected and idle: `from`'s register and history everywhere,
// and no conflict copy left.
void Sync(const Machine &from, const Machine &to)
{
    Deliver(to.Path("chipnote.txt"), from.RegisterBytes());
    Deliver(to.Path(".chipnote.txt.history"), from.HistoryBytes());
    for (const QString &name : to.Entries()) {
        if (!from.Entries().contains(name))
            QFile::remove(to.Path(name));
    }
}

// Both changed while apart: the winner's version in both folders, the
// loser's beside it under conflict names. Without `histories`, the loser's
// history has not reached the winner's folder yet, nor the winner's the
// loser's.
void Conflict(const Machine &winner, const Machine &loser, bool histories = true)
{
    const QByteArray winnerRegister = winner.RegisterBytes();
    const QByteArray loserRegister = loser.RegisterBytes();
    const QByteArray winnerHistory = winner.HistoryBytes();
    const QByteArray loserHistory = loser.HistoryBytes();
    for (const Machine *machine : {&winner, &loser}) {
        Deliver(machine->Path("chipnote.txt"), winnerRegister);
        Deliver(machine->Path(RegisterCopyName), loserRegister);
        if (!histories)
            continue;
        Deliver(machine->Path(".chipnote.txt.history"), winnerHistory);
        Deliver(machine->Path(HistoryCopyName), loserHistory);
    }
}

// A change written as "+card" (a new card saved), "-card" (deleted, saved
// with the next card), "~old>new" (an edit saved) or "restart".
void Apply(Machine &machine, const QString &change)
{
    const QByteArray text = change.mid(1).toUtf8();
    if (change == u"restart") {
        machine.Start();
    } else if (change.startsWith(u'+')) {
        machine.Add(text);
    } else if (change.startsWith(u'-')) {
        machine.Delete(text);
    } else {
        const QList<QByteArray> parts = text.split('>');
        machine.Edit(parts[0], parts[1]);
    }
}

QList<RecordLine> Cards(const QStringList &names)
{
    QList<RecordLine> cards;
    for (const QString &name : names)
        cards.append(name.toUtf8() + ",0000,2,3,4,5");
    std::sort(cards.begin(), cards.end());
    return cards;
}

// Card names in the changes stand for whole cards: "Közös 01" is
// "Közös 01,0000,2,3,4,5"; an edit changes the name after '>'.
QString Expand(QString change)
{
    if (change == u"restart")
        return change;
    const QString suffix = QStringLiteral(",0000,2,3,4,5");
    change.insert(change.contains(u'>') ? change.indexOf(u'>') : change.size(), suffix);
    if (change.contains(u'>'))
        change += suffix;
    return change;
}

} // namespace

class TestSyncHistory : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void whatEachSideDidSurvives_data();
    void whatEachSideDidSurvives();
    void cardSavedAgainAfterItsDeletionStays_data();
    void cardSavedAgainAfterItsDeletionStays();
    void historyArrivingLateStillDeletes();
    void copyWithoutHistoryKeepsEveryCardAfterTheWait();
    void cardOfAWaitingCopyDeletedHereStaysDeleted_data();
    void cardOfAWaitingCopyDeletedHereStaysDeleted();
    void provisionalUnionIsNotTakenForAKnownVersion();
    void restartDuringTheWaitChangesNothing_data();
    void restartDuringTheWaitChangesNothing();
    void randomChangesOnBothSidesMatchTheModel();
    void historyThatCannotBeWrittenFollowsWithTheNextSave();
    void cardSavedAgainAfterADeletionStampedAheadStays();
    void cardSavedAgainIsInTheHistoryBeforeTheRegister();
    void cardDeletedByAnotherCopyIsInTheHistoryBeforeTheRegister();
    void stampFollowsARefreshThatDeletedTheCard_data();
    void stampFollowsARefreshThatDeletedTheCard();
    void cardPutBackByAnEditorIsNotDroppedAgain();
    void registerGoneWithACopyBesideIsSaved();
    void waitingCopyRemovedElsewhereLetsTheProgramIdle();
    void foreignHistoryCopyLetsTheProgramIdle();
    void killedSaveLeavesTheHistoryOnTheSafeSide_data();
    void killedSaveLeavesTheHistoryOnTheSafeSide();
    void threeMachinesResumedAtOnceLoseNothing_data();
    void threeMachinesResumedAtOnceLoseNothing();
    void versionReplacedWithoutAConflictCopyLosesNothing_data();
    void versionReplacedWithoutAConflictCopyLosesNothing();
    void successorsDeletionsAreFollowed_data();
    void successorsDeletionsAreFollowed();
    void editorsDeletionIsRecordedAfterTheWait();
    void ownVersionTornOrForeignIsNotTakenIn();
    void randomChangesOnThreeMachinesMatchTheModel();
    void eachSaveSaysWhichMachineWroteAndWhen();
    void cardAnUnknownCopyKeptIsNotDroppedLater();
    void cardSavedAgainByAnotherCopyAfterItsDeletionHereStays();
    void versionFromBeforeOursIsFollowedAfterTheWait_data();
    void versionFromBeforeOursIsFollowedAfterTheWait();
    void siblingDoesNotBringBackACardDeletedHere();
    void restartWhileAVersionWaitsToBeJudgedChangesNothing_data();
    void restartWhileAVersionWaitsToBeJudgedChangesNothing();
    void hugeHistoryOfAPeerIsCutToTheBound();
    void cardSavedWhileAVersionWaitsIsGuardedToo();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Machine> m_a;
    std::unique_ptr<Machine> m_b;
    // Both machines at "Közös 01" to "Közös 04", in step.
    void StartInStep();
    // In step, A saves "A 1"; an editor then takes "Közös 01" out of A's
    // register, whose version waits to be judged while A saves "A 2".
    void EditorTakesOutACardThenACardIsSaved();
};

void TestSyncHistory::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_dir->filePath("state")));
    m_a = std::make_unique<Machine>(m_dir->filePath("A"));
    m_b = std::make_unique<Machine>(m_dir->filePath("B"));
}

void TestSyncHistory::StartInStep()
{
    for (const RecordLine &card : Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04"}))
        m_a->Add(card);
    Sync(*m_a, *m_b);
    m_b->Start();
    QCOMPARE(m_b->Cards(), m_a->Cards());
}

void TestSyncHistory::EditorTakesOutACardThenACardIsSaved()
{
    StartInStep();
    Apply(*m_a, Expand("+A 1"));
    Deliver(m_a->Path("chipnote.txt"),
            Cards({"Közös 02", "Közös 03", "Közös 04", "A 1"}).join("\r\n") + "\r\n");
    QVERIFY(!m_a->MergeCopies());
    QVERIFY(m_a->NextWaitingCopy() > 0); // judged once the wait is over
    Apply(*m_a, Expand("+A 2"));
}

void TestSyncHistory::whatEachSideDidSurvives_data()
{
    QTest::addColumn<QStringList>("onA");
    QTest::addColumn<QStringList>("onB");
    QTest::addColumn<QStringList>("expected"); // besides "Közös 03" and "Közös 04"
    const QStringList deleteAndEdit{"-Közös 01", "~Közös 02>Közös 02 új"};
    const QStringList threeAdded{"+B 1", "+B 2", "+B 3"};
    const struct
    {
        const char *name;
        QStringList onA, onB, expected;
    } rows[] = {
        {"deleted and edited, added elsewhere",
         deleteAndEdit,
         threeAdded,
         {"Közös 02 új", "B 1", "B 2", "B 3"}},
        {"the same card edited on both sides",
         {"~Közös 02>Közös 02 A"},
         {"~Közös 02>Közös 02 B"},
         {"Közös 01", "Közös 02 A", "Közös 02 B"}},
        {"deleted on one side, edited on the other",
         {"-Közös 02", "+A 1"},
         {"~Közös 02>Közös 02 B"},
         {"Közös 01", "A 1", "Közös 02 B"}},
        {"deleted on both sides",
         {"-Közös 01", "+A 1"},
         {"-Közös 01", "+B 1"},
         {"Közös 02", "A 1", "B 1"}},
        {"a restart between the change and the conflict",
         {"-Közös 01", "~Közös 02>Közös 02 új", "restart"},
         {"+B 1", "restart"},
         {"Közös 02 új", "B 1"}},
    };
    for (const auto &row : rows) {
        for (const bool aWins : {true, false}) {
            QTest::addRow("%s, %s's version kept", row.name, aWins ? "A" : "B")
                << (aWins ? row.onA : row.onB) << (aWins ? row.onB : row.onA) << row.expected;
        }
    }
}

// Each side changes its register while apart; the sync tool keeps the
// first one's version and makes the other a conflict copy. Each program
// merges it on its own: both end with the same cards, deletions and edits
// of either side made once.
void TestSyncHistory::whatEachSideDidSurvives()
{
    QFETCH(QStringList, onA);
    QFETCH(QStringList, onB);
    QFETCH(QStringList, expected);
    StartInStep();
    for (const QString &change : onA)
        Apply(*m_a, Expand(change));
    for (const QString &change : onB)
        Apply(*m_b, Expand(change));
    Conflict(*m_a, *m_b);
    QVERIFY(m_a->MergeCopies());
    QVERIFY(m_b->MergeCopies());
    const QList<RecordLine> cards = Cards(expected + QStringList{"Közös 03", "Közös 04"});
    QCOMPARE(m_a->FileCards(), cards);
    QCOMPARE(m_b->FileCards(), cards);
    QCOMPARE(m_a->RegisterBytes(), m_b->RegisterBytes());
    QCOMPARE(m_a->Entries(), (QStringList{".chipnote.txt.history", "chipnote.txt"}));
    QCOMPARE(m_b->Entries(), m_a->Entries());
}

void TestSyncHistory::cardSavedAgainAfterItsDeletionStays_data()
{
    QTest::addColumn<bool>("sameMachine"); // saved again where it was deleted
    QTest::addColumn<bool>("aWins");
    for (const bool same : {true, false}) {
        for (const bool aWins : {true, false})
            QTest::addRow("saved again on %s, %s's version kept", same ? "A" : "B",
                          aWins ? "A" : "B")
                << same << aWins;
    }
}

// A card deleted, synced, then saved again with the same six values: the
// old deletion must not take it away again in a later conflict.
void TestSyncHistory::cardSavedAgainAfterItsDeletionStays()
{
    QFETCH(bool, sameMachine);
    QFETCH(bool, aWins);
    StartInStep();
    const RecordLine card = Cards({"Közös 01"}).first();
    m_a->Delete(card);
    m_a->Add(Cards({"A 1"}).first());
    Sync(*m_a, *m_b);
    m_b->MergeCopies(); // the program follows the file
    m_b->Start();
    QVERIFY(!m_b->Cards().contains(card));

    Machine &again = sameMachine ? *m_a : *m_b;
    Machine &other = sameMachine ? *m_b : *m_a;
    again.Add(card);
    other.Add(Cards({"Más 1"}).first());
    Conflict(aWins ? *m_a : *m_b, aWins ? *m_b : *m_a);
    m_a->MergeCopies();
    m_b->MergeCopies();
    const QList<RecordLine> cards =
        Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04", "A 1", "Más 1"});
    QCOMPARE(m_a->FileCards(), cards);
    QCOMPARE(m_b->FileCards(), cards);
}

// The sync tool brings the conflict copy first and the other side's history
// later: the copy waits, then the deletion holds.
void TestSyncHistory::historyArrivingLateStillDeletes()
{
    StartInStep();
    Apply(*m_a, Expand("-Közös 01"));
    Apply(*m_a, Expand("+A 1"));
    Apply(*m_b, Expand("+B 1"));
    Conflict(*m_b, *m_a, false);
    // On B: A's version is the copy, A's history is not there yet. The copy
    // is merged by what B knows, so A's card shows at once, and waits
    // beside the register; looking again writes nothing.
    QVERIFY(m_b->MergeCopies());
    QVERIFY(QFile::exists(m_b->Path(RegisterCopyName)));
    QVERIFY(m_b->NextWaitingCopy() > 0);
    QCOMPARE(m_b->FileCards(),
             Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04", "A 1", "B 1"}));
    const FileIdentity merged = IdentityOf(m_b->Path("chipnote.txt"));
    QVERIFY(!m_b->MergeCopies());
    QCOMPARE(IdentityOf(m_b->Path("chipnote.txt")), merged);
    // It arrives, in conflict with B's own.
    Deliver(m_b->Path(HistoryCopyName), m_a->HistoryBytes());
    QVERIFY(m_b->MergeCopies());
    const QList<RecordLine> cards = Cards({"Közös 02", "Közös 03", "Közös 04", "A 1", "B 1"});
    QCOMPARE(m_b->FileCards(), cards);
    QCOMPARE(m_b->NextWaitingCopy(), -1);
    QCOMPARE(m_b->Entries(), (QStringList{".chipnote.txt.history", "chipnote.txt"}));
}

// A copy from a machine whose program keeps no history (an older version,
// a text editor): once the wait is over, every card of both stays, as
// before; none is lost.
void TestSyncHistory::copyWithoutHistoryKeepsEveryCardAfterTheWait()
{
    StartInStep();
    m_a->Add(Cards({"A 1"}).first());
    const QByteArray older = Cards({"Közös 02", "Közös 03", "Közös 04", "Régi 1"}).join("\r\n") +
                             "\r\n"; // "Közös 01" deleted there
    Deliver(m_a->Path(RegisterCopyName), older);
    QVERIFY(m_a->MergeCopies()); // for now, by what A knows
    QVERIFY(QFile::exists(m_a->Path(RegisterCopyName)));
    QCOMPARE(m_a->FileCards(),
             Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04", "A 1", "Régi 1"}));
    m_a->SetHistoryWait(std::chrono::milliseconds(0));
    QCOMPARE(m_a->NextWaitingCopy(), 0);
    QVERIFY(m_a->MergeCopies());
    QCOMPARE(m_a->FileCards(),
             Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04", "A 1", "Régi 1"}));
    QVERIFY(!QFile::exists(m_a->Path(RegisterCopyName)));
}

void TestSyncHistory::cardOfAWaitingCopyDeletedHereStaysDeleted_data()
{
    QTest::addColumn<QString>("then"); // what comes after the deletion
    QTest::newRow("looked at again") << "look";
    QTest::newRow("a card saved") << "save";
    QTest::newRow("the wait over") << "wait over";
    QTest::newRow("the other history come") << "history";
}

// A's card, taken from a copy that waits for A's history, is deleted on B
// during the wait: it does not come back, neither at the next look nor
// once the copy is merged for good.
void TestSyncHistory::cardOfAWaitingCopyDeletedHereStaysDeleted()
{
    QFETCH(QString, then);
    StartInStep();
    Apply(*m_a, Expand("+A 1"));
    Apply(*m_b, Expand("+B 1"));
    Conflict(*m_b, *m_a, false);
    QVERIFY(m_b->MergeCopies());
    QVERIFY(m_b->Cards().contains(Cards({"A 1"}).first()));
    Apply(*m_b, Expand("-A 1"));
    if (then == u"look") {
        m_b->MergeCopies();
    } else if (then == u"save") {
        Apply(*m_b, Expand("+B 2"));
    } else if (then == u"wait over") {
        m_b->SetHistoryWait(std::chrono::milliseconds(0));
        QVERIFY(m_b->MergeCopies());
        QVERIFY(!QFile::exists(m_b->Path(RegisterCopyName)));
    } else {
        Deliver(m_b->Path(HistoryCopyName), m_a->HistoryBytes());
        QVERIFY(m_b->MergeCopies());
        QVERIFY(!QFile::exists(m_b->Path(RegisterCopyName)));
    }
    QVERIFY(!m_b->Cards().contains(Cards({"A 1"}).first()));
    Apply(*m_b, Expand("+B 3")); // whatever the file held, now written
    QVERIFY(!m_b->FileCards().contains(Cards({"A 1"}).first()));
    QVERIFY(m_b->FileCards().contains(Cards({"B 1"}).first()));
}

// A lost the conflict: its own version is the copy, B's deletion is in
// the file, B's history not there yet. The union A writes for now holds
// cards whose events A does not have: looked at again, the copy still waits
// instead of being taken as known, and B's history, once it comes, decides.
void TestSyncHistory::provisionalUnionIsNotTakenForAKnownVersion()
{
    StartInStep();
    Apply(*m_a, Expand("+A 1"));
    Apply(*m_b, Expand("-Közös 01"));
    Apply(*m_b, Expand("+B 1"));
    Conflict(*m_b, *m_a, false);
    QVERIFY(m_a->MergeCopies()); // "Közös 01" and "A 1" for now
    QVERIFY(m_a->FileCards().contains(Cards({"Közös 01"}).first()));
    m_a->MergeCopies();
    QVERIFY(QFile::exists(m_a->Path(RegisterCopyName)));
    QVERIFY(m_a->NextWaitingCopy() > 0);
    Deliver(m_a->Path(HistoryCopyName), m_b->HistoryBytes());
    QVERIFY(m_a->MergeCopies());
    QCOMPARE(m_a->FileCards(), Cards({"Közös 02", "Közös 03", "Közös 04", "A 1", "B 1"}));
    QVERIFY(!QFile::exists(m_a->Path(RegisterCopyName)));
}

void TestSyncHistory::restartDuringTheWaitChangesNothing_data()
{
    QTest::addColumn<QString>("onB");          // during the wait, before the restart
    QTest::addColumn<QString>("after");        // "history": A's comes; "wait over"
    QTest::addColumn<QStringList>("expected"); // besides "Közös 01", "Közös 03" and "Közös 04"
    QTest::newRow("B's deletion, A's history after the restart")
        << ""
        << "history" << QStringList{"A 1", "B 1"};
    QTest::newRow("A's card deleted on B, then the history") << "-A 1"
                                                             << "history" << QStringList{"B 1"};
    QTest::newRow("A's card deleted on B, then the wait over")
        << "-A 1"
        << "wait over" << QStringList{"Közös 02", "B 1"};
}

// B restarts while A's copy waits for A's history: what B took for now is
// still provisional, the wait goes on, and the end is as without a restart.
// Nothing of it stays on B's disk outside the synced folder afterwards.
void TestSyncHistory::restartDuringTheWaitChangesNothing()
{
    QFETCH(QString, onB);
    QFETCH(QString, after);
    QFETCH(QStringList, expected);
    StartInStep();
    Apply(*m_a, Expand("+A 1"));
    Apply(*m_b, Expand("-Közös 02"));
    Apply(*m_b, Expand("+B 1"));
    Conflict(*m_b, *m_a, false);
    QVERIFY(m_b->MergeCopies()); // "Közös 02" and "A 1" back for now
    if (!onB.isEmpty()) {
        Apply(*m_b, Expand(onB));
        Apply(*m_b, Expand("+B 2"));
        expected << "B 2";
    }
    // Kept outside the synced folder, owner-only, without a value (beside
    // each machine's own last version, owner-only too).
    const QDir kept(m_b->State() + QStringLiteral("/chipnote"));
    const QStringList keptFiles = kept.entryList({QStringLiteral("waiting-*")}, QDir::Files);
    QCOMPARE(keptFiles.size(), 1);
    QCOMPARE(QFileInfo(kept.path()).permissions() & 0x0077, 0);
    for (const QString &name : kept.entryList(QDir::Files))
        QCOMPARE(QFileInfo(kept.filePath(name)).permissions() & 0x0077, 0);
    const QByteArray keptBytes = ReadFileBytes(kept.filePath(keptFiles[0]));
    QVERIFY(!keptBytes.contains("0000,2,3") && !keptBytes.contains("A 1"));
    m_b->Start();
    QVERIFY(!m_b->MergeCopies());
    QVERIFY(m_b->NextWaitingCopy() > 0); // still waiting
    if (after == u"history") {
        Deliver(m_b->Path(HistoryCopyName), m_a->HistoryBytes());
    } else {
        m_b->SetHistoryWait(std::chrono::milliseconds(0));
    }
    QVERIFY(m_b->MergeCopies());
    QCOMPARE(m_b->FileCards(), Cards(expected << "Közös 01"
                                              << "Közös 03"
                                              << "Közös 04"));
    QCOMPARE(m_b->NextWaitingCopy(), -1);
    QCOMPARE(QDir(m_b->State() + QStringLiteral("/chipnote"))
                 .entryList({QStringLiteral("waiting-*")}, QDir::Files),
             QStringList());
}

// Random changes on both sides while apart, against a model of what the
// user did: the last thing done to a card (with the same six values) on
// either side decides whether it is there.
void TestSyncHistory::randomChangesOnBothSidesMatchTheModel()
{
    const quint32 seed = qEnvironmentVariableIsSet("CHIPNOTE_TEST_SEED")
                             ? quint32(qEnvironmentVariableIntValue("CHIPNOTE_TEST_SEED"))
                             : QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    auto failed = qScopeGuard([&] { qWarning("CHIPNOTE_TEST_SEED=%u reproduces this", seed); });
    for (int round = 0; round < 16; ++round) {
        init();
        std::map<RecordLine, bool> present; // the model
        QList<RecordLine> pool;             // cards that were ever there
        for (int i = 0; i < 6; ++i) {
            const RecordLine card = "Kártya " + QByteArray::number(i) + ",1,2,3,4,5";
            m_a->Add(card);
            present[card] = true;
            pool.append(card);
        }
        Sync(*m_a, *m_b);
        m_b->Start();
        int made = 0;
        for (int step = 0; step < 24; ++step) {
            Machine &machine = random.bounded(2) ? *m_a : *m_b;
            const RecordLine card = pool[random.bounded(int(pool.size()))];
            const bool there = machine.Cards().contains(card);
            const int action = random.bounded(3);
            if (there && action == 0) {
                machine.Delete(card);
                present[card] = false;
            } else if (there && action == 1) {
                const RecordLine edited = "Új " + QByteArray::number(++made) + ",9,9,9,9,9";
                machine.Edit(card, edited);
                present[card] = false;
                present[edited] = true;
                pool.append(edited);
            } else if (!there) {
                machine.Add(card); // saved again with the same values
                present[card] = true;
            }
        }
        // Each side saves one more card, which also writes its deletions.
        for (Machine *machine : {m_a.get(), m_b.get()}) {
            const RecordLine last = "Utolsó " + QByteArray::number(++made) + ",1,1,1,1,1";
            machine->Add(last);
            present[last] = true;
        }
        const bool aWins = random.bounded(2);
        const bool historiesLate = random.bounded(2);
        const QByteArray historyOfA = m_a->HistoryBytes();
        const QByteArray historyOfB = m_b->HistoryBytes();
        Conflict(aWins ? *m_a : *m_b, aWins ? *m_b : *m_a, !historiesLate);
        QList<RecordLine> expected;
        for (const auto &[card, there] : present) {
            if (there)
                expected.append(card);
        }
        std::sort(expected.begin(), expected.end());
        if (historiesLate) {
            // Each side looks before the other's history arrives: the
            // copy's cards are added for now, and it waits beside the
            // register; no card is missing meanwhile.
            for (Machine *machine : {m_a.get(), m_b.get()}) {
                machine->MergeCopies();
                QVERIFY(QFile::exists(machine->Path(RegisterCopyName)));
                const QList<RecordLine> cards = machine->FileCards();
                for (const RecordLine &card : expected)
                    QVERIFY2(cards.contains(card), card.constData());
            }
            Deliver(m_a->Path(HistoryCopyName), historyOfB);
            Deliver(m_b->Path(HistoryCopyName), historyOfA);
        }
        m_a->MergeCopies();
        m_b->MergeCopies();
        QCOMPARE(m_a->FileCards(), expected);
        QCOMPARE(m_b->FileCards(), expected);
        QCOMPARE(m_a->Entries(), (QStringList{".chipnote.txt.history", "chipnote.txt"}));
    }
    failed.dismiss();
}

// The register is saved even when its history cannot be; the events wait
// and are written with the next save that can.
void TestSyncHistory::historyThatCannotBeWrittenFollowsWithTheNextSave()
{
    StartInStep();
    const QString history = m_a->Path(".chipnote.txt.history");
    QVERIFY(QFile::remove(history));
    QVERIFY(QDir().mkdir(history)); // in the way of the history file
    Apply(*m_a, Expand("-Közös 01"));
    Apply(*m_a, Expand("+A 1"));
    QCOMPARE(m_a->FileCards(), Cards({"Közös 02", "Közös 03", "Közös 04", "A 1"}));
    QVERIFY(QFileInfo(history).isDir());
    QVERIFY(QDir().rmdir(history));
    Apply(*m_a, Expand("+A 2"));
    const CardHistory read = ReadCardHistory(m_a->Path("chipnote.txt"));
    QCOMPARE(read.Latest(Cards({"Közös 01"}).first()), CardHistory::Event::Deleted);
    QCOMPARE(read.Latest(Cards({"A 1"}).first()), CardHistory::Event::Saved);
    QCOMPARE(read.Latest(Cards({"A 2"}).first()), CardHistory::Event::Saved);
    // And the deletion travels: B, which kept the card, meets A's version.
    Apply(*m_b, Expand("+B 1"));
    Conflict(*m_b, *m_a);
    QVERIFY(m_b->MergeCopies());
    QCOMPARE(m_b->FileCards(), Cards({"Közös 02", "Közös 03", "Közös 04", "A 1", "A 2", "B 1"}));
}

// A deletion stamped by a clock two hours ahead, the clock then set right:
// a card saved again after it is what the user did last, and stays.
void TestSyncHistory::cardSavedAgainAfterADeletionStampedAheadStays()
{
    StartInStep();
    const RecordLine card = Cards({"Közös 01"}).first();
    CardHistory ahead;
    ahead.Record(card, CardHistory::Event::Deleted, CardHistory::Now() + 2 * 3600 * 1000);
    Apply(*m_a, Expand("-Közös 01"));
    Apply(*m_a, Expand("+A 1"));
    SaveCardHistory(m_a->Path("chipnote.txt"), ahead);
    Sync(*m_a, *m_b);
    m_b->Start();
    m_a->Add(card); // saved again
    Apply(*m_b, Expand("+B 1"));
    Conflict(*m_a, *m_b);
    m_a->MergeCopies();
    m_b->MergeCopies();
    const QList<RecordLine> cards =
        Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04", "A 1", "B 1"});
    QCOMPARE(m_a->FileCards(), cards);
    QCOMPARE(m_b->FileCards(), cards);
}

// A card saved again after its deletion has its event on disk before the
// register holds the card: killed between the two writes, the deletion is
// not left the latest event (which would drop the card in a conflict).
void TestSyncHistory::cardSavedAgainIsInTheHistoryBeforeTheRegister()
{
    StartInStep();
    const RecordLine card = Cards({"Közös 01"}).first();
    Apply(*m_a, Expand("-Közös 01"));
    Apply(*m_a, Expand("+A 1"));
    m_a->Start(); // a later run
    std::optional<CardHistory::Event> atRegisterRename;
    BeforeNextRename([&] { // the register's
        atRegisterRename = ReadCardHistory(m_a->Path("chipnote.txt")).Latest(card);
    });
    m_a->Add(card);
    QCOMPARE(atRegisterRename, CardHistory::Event::Saved);
    QVERIFY(m_a->FileCards().contains(card));
}

// The same when the deletion was another running copy's, made after this
// one last read the history: the history on disk now decides.
void TestSyncHistory::cardDeletedByAnotherCopyIsInTheHistoryBeforeTheRegister()
{
    const RecordLine card = Cards({"Közös 01"}).first();
    m_a->Add(card);
    Machine other(m_a->Folder(), m_a->State()); // a second copy of the program, same register
    Apply(other, Expand("-Közös 01"));
    Apply(other, Expand("+B 1"));
    std::optional<CardHistory::Event> atRegisterRename;
    BeforeNextRename([&] { // the register's
        atRegisterRename = ReadCardHistory(m_a->Path("chipnote.txt")).Latest(card);
    });
    m_a->Edit(card, card); // saved again here, unchanged
    QCOMPARE(atRegisterRename, CardHistory::Event::Saved);
    QVERIFY(m_a->FileCards().contains(card));
    QCOMPARE(ReadCardHistory(m_a->Path("chipnote.txt")).Latest(card), CardHistory::Event::Saved);
}

// A card deleted here and put back with an editor (or from a backup): a
// conflict copy of the version before, merged later by the history, does
// not drop it again for its old deletion.
void TestSyncHistory::cardPutBackByAnEditorIsNotDroppedAgain()
{
    const QString file = m_dir->filePath("chipnote.txt");
    WriteFixture(file, "a,1,1,1,1,1\r\nx,9,9,9,9,9\r\n");
    CardRegister cards(QLocale(QLocale::Hungarian, QLocale::Hungary));
    cards.Open(file);
    cards.Delete(cards.IndexOf("x,9,9,9,9,9"));
    cards.SaveCard("b,2,2,2,2,2", -1);
    const QByteArray withoutX = ReadFileBytes(file);
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    Deliver(file, withoutX + "x,9,9,9,9,9\r\n"); // put back by hand
    QVERIFY(refreshed.wait(10'000));
    QVERIFY(cards.IndexOf("x,9,9,9,9,9") >= 0);
    cards.SaveCard("c,3,3,3,3,3", -1);
    Deliver(m_dir->filePath(RegisterCopyName), withoutX);
    QVERIFY(cards.MergeConflictCopies());
    QCOMPARE(Machine::SortedLines(ReadFileBytes(file)),
             (QList<RecordLine>{"a,1,1,1,1,1", "b,2,2,2,2,2", "c,3,3,3,3,3", "x,9,9,9,9,9"}));
}

void TestSyncHistory::stampFollowsARefreshThatDeletedTheCard_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("deletedHere");
    QTest::addColumn<QByteArray>("delivered");
    QTest::addColumn<QList<RecordLine>>("refreshed");
    QTest::newRow("the same card")
        << QByteArray("a,1\r\nb,2\r\nc,3\r\n") << QByteArray("a,1")
        << QByteArray("b,2\r\nc,3\r\nd,4\r\n") << QList<RecordLine>{"b,2", "c,3", "d,4"};
    // "Ab" here, "ab" there: one card, as letter case does not count.
    QTest::newRow("in other letters")
        << QByteArray("Ab,1\r\nc,3\r\n") << QByteArray("Ab,1")
        << QByteArray("ab,1\r\nc,3\r\nd,4\r\n") << QList<RecordLine>{"c,3", "d,4"};
}

// A card deleted here and not yet saved while another program deletes it
// too (and adds one): the refresh drops it, and the version recorded after
// the next save is, byte for byte, the one written.
void TestSyncHistory::stampFollowsARefreshThatDeletedTheCard()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, deletedHere);
    QFETCH(QByteArray, delivered);
    QFETCH(QList<RecordLine>, refreshed);
    const QString file = m_dir->filePath("chipnote.txt");
    WriteFixture(file, before);
    CardRegister cards(QLocale(QLocale::Hungarian, QLocale::Hungary));
    cards.Open(file);
    cards.Delete(cards.IndexOf(deletedHere));
    QSignalSpy refreshedSignal(&cards, &CardRegister::refreshed);
    Deliver(file, delivered);
    QVERIFY(refreshedSignal.wait(10'000));
    QCOMPARE(cards.Store().Lines(), refreshed);
    cards.SaveCard("e,5", -1);
    const QList<RecordLine> onDisk = Machine::SortedLines(ReadFileBytes(file));
    QCOMPARE(onDisk, refreshed + QList<RecordLine>{"e,5"});
    QVERIFY(ReadCardHistory(file).KnowsVersion(RegisterStamp::Of(onDisk)));
}

// The register removed while a conflict copy lies beside it: a save
// writes a new register with the copy's cards, as without a history.
void TestSyncHistory::registerGoneWithACopyBesideIsSaved()
{
    StartInStep();
    QVERIFY(QFile::remove(m_a->Path("chipnote.txt")));
    Deliver(m_a->Path(RegisterCopyName), Cards({"Régi 1"}).first() + "\r\n");
    Apply(*m_a, Expand("+A 1"));
    QVERIFY(m_a->FileCards().contains(Cards({"A 1"}).first()));
    QVERIFY(m_a->FileCards().contains(Cards({"Régi 1"}).first()));
}

// A copy waits for history; the other machine merges it and the sync tool
// removes it here: the running program goes idle, it does not look again
// and again.
void TestSyncHistory::waitingCopyRemovedElsewhereLetsTheProgramIdle()
{
    const QString file = m_a->Path("chipnote.txt");
    CardRegister cards;
    cards.SetHistoryWait(std::chrono::milliseconds(500));
    cards.Open(file);
    cards.SaveCard("a,1,2,3,4,5", -1); // a history of this side
    const QString copy = m_a->Path(RegisterCopyName);
    Deliver(copy, "a,1,2,3,4,5\r\nc,1,2,3,4,5\r\n");
    cards.MergeConflictCopies(); // it waits, its card added for now
    QVERIFY(QFile::exists(copy));
    QCOMPARE(cards.Count(), 2);
    QVERIFY(QFile::remove(copy)); // merged and removed on the other machine
    QTest::qWait(1500);
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    QTest::qWait(1500);
    QVERIFY2(refreshed.count() <= 1, qPrintable(QString::number(refreshed.count())));
}

// A history copy that cannot be joined (a link) is passed over once: the
// history is not written again at every look, waking the program again.
void TestSyncHistory::foreignHistoryCopyLetsTheProgramIdle()
{
    const QString file = m_a->Path("chipnote.txt");
    CardRegister cards;
    cards.Open(file);
    cards.SaveCard("a,1,2,3,4,5", -1);
    const QString elsewhere = m_dir->filePath("elsewhere");
    WriteFixture(elsewhere, "chipnote card history 1\n");
    QVERIFY(QFile::link(elsewhere, m_a->Path(HistoryCopyName)));
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    QTest::qWait(3000);
    QVERIFY2(refreshed.count() <= 2, qPrintable(QString::number(refreshed.count())));
    QVERIFY(QFileInfo(m_a->Path(HistoryCopyName)).isSymLink());
}

void TestSyncHistory::killedSaveLeavesTheHistoryOnTheSafeSide_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("registerChanged");
    QTest::newRow("before the register's rename") << "register" << false;
    QTest::newRow("after it, before its version") << "version" << true;
}

// A save that deletes "Közös 01" and edits "Közös 02" is killed part-way
// (in a child). The deletions are in the history whether or not the
// register got them, and no version is recorded ahead of its events: after
// a restart and a later save, a conflict copy of the version before brings
// neither card back, and the edited card stays.
void TestSyncHistory::killedSaveLeavesTheHistoryOnTheSafeSide()
{
    QFETCH(QString, point);
    QFETCH(bool, registerChanged);
    StartInStep();
    const QByteArray before = m_a->RegisterBytes();
    const QString file = m_a->Path("chipnote.txt");
    // This run dates its events apart by counting up within a millisecond,
    // so they may lie a little ahead of the clock: the child acts later.
    const qint64 lastHere = CardHistory::Now();
    while (QDateTime::currentMSecsSinceEpoch() <= lastHere)
        QThread::usleep(100);
    const QString output =
        RunSelfAsChild({}, {"CHIPNOTE_TEST_KILL_AT=" + point, "CHIPNOTE_TEST_REGISTER=" + file});
    QCOMPARE(output, QStringLiteral("saving"));
    const RecordLine deleted = Cards({"Közös 01"}).first();
    const RecordLine replaced = Cards({"Közös 02"}).first();
    const RecordLine edited = Cards({"Közös 02 új"}).first();
    QCOMPARE(m_a->RegisterBytes() != before, registerChanged);
    const CardHistory afterKill = ReadCardHistory(file);
    QCOMPARE(afterKill.Latest(deleted), CardHistory::Event::Deleted);
    QCOMPARE(afterKill.Latest(replaced), CardHistory::Event::Deleted);
    QCOMPARE(afterKill.Latest(edited), CardHistory::Event::Saved);
    QVERIFY(!afterKill.KnowsVersion(RegisterStamp::Of(m_a->FileCards())) || !registerChanged);

    m_a->Start();
    if (!registerChanged) { // the user sees the cards as they are, and does it again
        Apply(*m_a, Expand("-Közös 01"));
        Apply(*m_a, Expand("~Közös 02>Közös 02 új"));
    }
    Apply(*m_a, Expand("+A 1"));
    Deliver(m_a->Path(RegisterCopyName), before);
    QVERIFY(m_a->MergeCopies());
    QCOMPARE(m_a->FileCards(), Cards({"Közös 02 új", "Közös 03", "Közös 04", "A 1"}));
}

// Child: deletes a card and edits another in the register named by
// CHIPNOTE_TEST_REGISTER, and is killed where CHIPNOTE_TEST_KILL_AT says.
static int SaveKilledPartWay(const QString &fileName, const QString &point)
{
    RecordStore store(QLocale(QLocale::Hungarian, QLocale::Hungary));
    RecordFileSync sync;
    sync.Open(store, fileName);
    const auto kill = [] {
        std::fflush(stdout);
        ::_exit(9);
    };
    if (point == u"register")
        BeforeNextRename(kill);
    else // the history is opened for writing ahead of the register and after it
        BeforeNextOpenForWriting([&] { BeforeNextOpenForWriting(kill); });
    const RecordLine deleted = Cards({"Közös 01"}).first();
    sync.Deleted(deleted);
    store.Delete(store.IndexOf(deleted));
    std::printf("saving\n");
    sync.Save(
        store, fileName,
        CardChange{Cards({"Közös 02 új"}).first(), store.IndexOf(Cards({"Közös 02"}).first())});
    std::printf("saved\n");
    return 0;
}

// Child: in the register named by CHIPNOTE_TEST_REGISTER, deletes the card
// before '|' in CHIPNOTE_TEST_CHANGE (when there is one) and saves the card
// after it, killed where CHIPNOTE_TEST_KILL_AT says.
static int ChangeKilledPartWay(const QString &fileName, const QString &point, const QString &change)
{
    RecordStore store(QLocale(QLocale::Hungarian, QLocale::Hungary));
    RecordFileSync sync;
    sync.SetHistoryWait(std::chrono::hours(1));
    sync.Open(store, fileName);
    const auto kill = [] { ::_exit(9); };
    if (point == u"register")
        BeforeNextRename(kill);
    else
        BeforeNextOpenForWriting([&] { BeforeNextOpenForWriting(kill); });
    const RecordLine deleted = change.section(u'|', 0, 0).toUtf8();
    if (const int at = store.IndexOf(deleted); !deleted.isEmpty() && at >= 0) {
        sync.Deleted(deleted);
        store.Delete(at);
    }
    sync.Save(store, fileName, CardChange{change.section(u'|', 1).toUtf8(), -1});
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString registerFile = qEnvironmentVariable("CHIPNOTE_TEST_REGISTER");
    if (!registerFile.isEmpty() && qEnvironmentVariableIsSet("CHIPNOTE_TEST_CHANGE"))
        return ChangeKilledPartWay(registerFile, qEnvironmentVariable("CHIPNOTE_TEST_KILL_AT"),
                                   qEnvironmentVariable("CHIPNOTE_TEST_CHANGE"));
    if (!registerFile.isEmpty())
        return SaveKilledPartWay(registerFile, qEnvironmentVariable("CHIPNOTE_TEST_KILL_AT"));
    TestSyncHistory test;
    return QTest::qExec(&test, argc, argv);
}
namespace {

QByteArray ThisMachineKeyOf(const Machine &machine)
{
    const AsMachine as(machine.State());
    return ThisMachineKey();
}

// Conflict copies and anything else beside the register that is not its
// own pair of files.
QStringList Strays(const Machine &machine)
{
    QStringList strays = machine.Entries();
    strays.removeAll(QStringLiteral("chipnote.txt"));
    strays.removeAll(QStringLiteral(".chipnote.txt.history"));
    return strays;
}

// How the machine whose work the sync tool dropped next looks at its
// register: at once (running), after a restart, by saving a card.
void LookAgain(Machine &machine, const QString &how)
{
    if (how == u"restart")
        machine.Start();
    if (how == u"save")
        Apply(machine, Expand("+Újra 1"));
    else
        machine.MergeCopies();
    // A copy of ours whose history is gone waits for it: not in this test.
    machine.SetHistoryWait(std::chrono::milliseconds(0));
    machine.MergeCopies();
}

} // namespace

void TestSyncHistory::threeMachinesResumedAtOnceLoseNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("historyLater");
    QTest::addColumn<QStringList>("expected"); // besides what all three keep
    const QStringList all{"Közös 02 A", "Közös 03", "Közös 04", "A 1", "B 1", "B 2", "C 1"};
    QTest::newRow("running") << "running" << false << all;
    QTest::newRow("running, the history after the register") << "running" << true << all;
    QTest::newRow("saving a card") << "save" << false << (QStringList(all) << "Újra 1");
    // B's history went with its dropped copy: B kept its own, outside the
    // folder, with its version.
    QTest::newRow("after a restart") << "restart" << false << all;
}

// Three machines apart, each with changes of its own, then resumed at once:
// the tool keeps C's version, names A's and B's conflict copies alike and
// keeps only A's (with A's history); B's work is in no file but B's own
// last version. B puts it back: every machine ends with every card.
void TestSyncHistory::threeMachinesResumedAtOnceLoseNothing()
{
    QFETCH(QString, how);
    QFETCH(bool, historyLater);
    QFETCH(QStringList, expected);
    StartInStep();
    Machine c(m_dir->filePath("C"));
    Sync(*m_a, c);
    c.Start();
    Apply(*m_a, Expand("+A 1"));
    Apply(*m_a, Expand("~Közös 02>Közös 02 A"));
    Apply(*m_b, Expand("-Közös 01"));
    Apply(*m_b, Expand("+B 1"));
    Apply(*m_b, Expand("+B 2"));
    Apply(c, Expand("+C 1"));
    const QByteArray winner = c.RegisterBytes();
    const QByteArray winnerHistory = c.HistoryBytes();
    const QByteArray kept = m_a->RegisterBytes();
    const QByteArray keptHistory = m_a->HistoryBytes();
    for (Machine *machine : {m_a.get(), m_b.get(), &c}) {
        Deliver(machine->Path("chipnote.txt"), winner);
        Deliver(machine->Path(RegisterCopyName), kept);
        if (!historyLater || machine != m_b.get()) {
            Deliver(machine->Path(".chipnote.txt.history"), winnerHistory);
            Deliver(machine->Path(HistoryCopyName), keptHistory);
        }
    }
    if (historyLater) {
        m_b->MergeCopies(); // A's copy waits for its history, and B's version is judged later
        QVERIFY(m_b->NextWaitingCopy() > 0);
        Deliver(m_b->Path(".chipnote.txt.history"), winnerHistory);
        Deliver(m_b->Path(HistoryCopyName), keptHistory);
    }
    LookAgain(*m_b, how);
    m_a->MergeCopies();
    c.MergeCopies();
    // The next round: B's version reaches the others as a successor.
    for (Machine *machine : {m_a.get(), &c}) {
        Sync(*m_b, *machine);
        machine->MergeCopies();
    }
    const QList<RecordLine> cards = Cards(expected);
    for (const Machine *machine : {m_a.get(), m_b.get(), &c}) {
        QCOMPARE(machine->FileCards(), cards);
        QCOMPARE(Strays(*machine), QStringList());
    }
}

void TestSyncHistory::versionReplacedWithoutAConflictCopyLosesNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("running") << "running";
    QTest::newRow("after a restart") << "restart";
    QTest::newRow("saving a card") << "save";
}

// A tool that makes no conflict copy (a cloud drive, rsync) replaces A's
// register and history with B's, made apart: A's work comes back from A's
// own last version, and B's deletion stays.
void TestSyncHistory::versionReplacedWithoutAConflictCopyLosesNothing()
{
    QFETCH(QString, how);
    StartInStep();
    Apply(*m_a, Expand("+A 1"));
    Apply(*m_a, Expand("~Közös 03>Közös 03 A"));
    Apply(*m_b, Expand("-Közös 01"));
    Apply(*m_b, Expand("+B 1"));
    Sync(*m_b, *m_a);
    LookAgain(*m_a, how);
    Sync(*m_a, *m_b);
    m_b->MergeCopies();
    QStringList expected{"Közös 02", "Közös 03 A", "Közös 04", "A 1", "B 1"};
    if (how == u"save")
        expected << "Újra 1";
    for (const Machine *machine : {m_a.get(), m_b.get()}) {
        QCOMPARE(machine->FileCards(), Cards(expected));
        QCOMPARE(Strays(*machine), QStringList());
    }
}

void TestSyncHistory::successorsDeletionsAreFollowed_data()
{
    QTest::addColumn<QString>("whose");
    QTest::newRow("another running copy here") << "copy";
    QTest::newRow("the other machine, after ours") << "machine";
}

// A version built on ours, by a second running copy or by the other machine
// after it had ours, takes cards out: they stay out, and nothing of ours is
// put back.
void TestSyncHistory::successorsDeletionsAreFollowed()
{
    QFETCH(QString, whose);
    StartInStep();
    Apply(*m_a, Expand("+A 1"));
    std::unique_ptr<Machine> other;
    Machine *writer = m_b.get();
    if (whose == u"copy") {
        other = std::make_unique<Machine>(m_a->Folder(), m_a->State());
        writer = other.get();
    } else {
        Sync(*m_a, *m_b);
        m_b->Start();
    }
    Apply(*writer, Expand("-A 1"));
    Apply(*writer, Expand("~Közös 01>Közös 01 B"));
    if (whose != u"copy")
        Sync(*m_b, *m_a);
    QVERIFY(!m_a->MergeCopies());
    Apply(*m_a, Expand("+A 2"));
    QCOMPARE(m_a->FileCards(), Cards({"Közös 01 B", "Közös 02", "Közös 03", "Közös 04", "A 2"}));
    QCOMPARE(Strays(*m_a), QStringList());
}

// An editor takes a card out while the program runs: no history comes for
// its version, so once the wait is over the card counts as deleted, and a
// conflict copy that still holds it does not bring it back.
void TestSyncHistory::editorsDeletionIsRecordedAfterTheWait()
{
    EditorTakesOutACardThenACardIsSaved();
    m_a->SetHistoryWait(std::chrono::milliseconds(0));
    QVERIFY(!m_a->MergeCopies());
    QCOMPARE(Strays(*m_a), QStringList());
    Apply(*m_a, Expand("+A 3"));
    const RecordLine gone = Cards({"Közös 01"}).first();
    QCOMPARE(ReadCardHistory(m_a->Path("chipnote.txt")).Latest(gone), CardHistory::Event::Deleted);
    Apply(*m_b, Expand("+B 1"));
    Conflict(*m_a, *m_b);
    m_a->MergeCopies();
    QCOMPARE(m_a->FileCards(),
             Cards({"Közös 02", "Közös 03", "Közös 04", "A 1", "A 2", "A 3", "B 1"}));
}

// What this machine keeps of its last version is used only whole and for
// this register: one cut short (a power cut while it was copied) or
// edited by hand, or one of another register that had the folder before,
// brings nothing in; the cards then stay as the history decides.
void TestSyncHistory::ownVersionTornOrForeignIsNotTakenIn()
{
    StartInStep();
    Apply(*m_a, Expand("+A 1"));
    m_a->Start(); // the copy of the version written is done
    const AsMachine asA(m_a->State());
    const QDir kept(m_a->State() + QStringLiteral("/chipnote"));
    const QStringList own = kept.entryList({QStringLiteral("own-*.txt")}, QDir::Files);
    QCOMPARE(own.size(), 1);
    const QString path = kept.filePath(own.first());
    const QByteArray whole = ReadFileBytes(path);
    QVERIFY(whole.contains("A 1,0000,2,3,4,5\r\n"));
    const RecordCollation collation(QLocale(QLocale::Hungarian, QLocale::Hungary));
    const QByteArray key = OwnVersionKey(m_a->Path("chipnote.txt"));
    QVERIFY(ReadOwnVersion(m_a->Path("chipnote.txt"), key, collation).has_value());
    const QByteArray header = whole.left(whole.indexOf('\n') + 1);
    const QByteArray torn = whole.left(whole.indexOf("A 1,0000") + 6);
    const QByteArray otherRegister =
        QByteArray(header).replace("chipnote.txt", "régi.txt") + whole.mid(header.size());
    for (const QByteArray &bytes : {torn, otherRegister, header + "X,1,2,3,4,5\r\n"}) {
        WriteFixture(path, bytes);
        QVERIFY(!ReadOwnVersion(m_a->Path("chipnote.txt"), key, collation));
    }
    WriteFixture(path, torn);
    Apply(*m_b, Expand("+B 1"));
    Sync(*m_b, *m_a);
    m_a->Start();
    m_a->MergeCopies();
    QCOMPARE(m_a->FileCards(), Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04", "B 1"}));
    QCOMPARE(Strays(*m_a), QStringList());
}

// Three machines change cards at random while apart, then meet through a
// sync tool that keeps one changed version, one conflict copy and drops a
// third changed machine's (register and history), meeting after meeting,
// in any order, the dropped machine's history late now and then, a
// program restarted before it looks now and then; on one machine a second
// running copy changes cards too. Between meetings, other programs change
// a machine's register (an editor takes a card out or puts one in, a
// backup is restored) and the programs there follow or merely look, and
// running copies are killed part-way through a save. Against a model of
// what the users did: the last act on a card decides (a card a killed save
// touched may end either way), and every machine ends with the same cards
// and nothing beside them.
void TestSyncHistory::randomChangesOnThreeMachinesMatchTheModel()
{
    const quint32 seed = qEnvironmentVariableIsSet("CHIPNOTE_TEST_SEED")
                             ? quint32(qEnvironmentVariableIntValue("CHIPNOTE_TEST_SEED"))
                             : QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    auto failed = qScopeGuard([&] { qWarning("CHIPNOTE_TEST_SEED=%u reproduces this", seed); });
    // CHIPNOTE_TEST_TRACE=1 tells each step.
    const bool tracing = qEnvironmentVariableIsSet("CHIPNOTE_TEST_TRACE");
    const auto trace = [&](const QString &what) {
        if (tracing)
            qInfo("%s", qPrintable(what));
    };
    for (int round = 0; round < 12; ++round) {
        init();
        trace(QStringLiteral("round %1").arg(round));
        Machine c(m_dir->filePath("C"));
        Machine *machines[] = {m_a.get(), m_b.get(), &c};
        std::unique_ptr<Machine> twin; // a second running copy on A, made below
        // Whether each card is there by the last act on it; -1: either, as
        // the save that touched it last was killed part-way.
        std::map<RecordLine, int> present;
        QList<RecordLine> pool;
        for (int i = 0; i < 6; ++i) {
            const RecordLine card = "Kártya " + QByteArray::number(i) + ",1,2,3,4,5";
            m_a->Add(card);
            present[card] = 1;
            pool.append(card);
        }
        for (Machine *machine : {m_b.get(), &c}) {
            Sync(*m_a, *machine);
            machine->Start();
        }
        twin = std::make_unique<Machine>(m_a->Folder(), m_a->State());
        Machine *actors[] = {m_a.get(), m_b.get(), &c, twin.get()};
        QList<QByteArray> past[3]; // each folder's register, as it was after each step
        int made = 0;
        for (int step = 0; step < 24; ++step) {
            const int kind = random.bounded(12);
            const int folder = random.bounded(3);
            Machine &owner = *machines[folder];
            if (kind < 8) {
                Machine &machine = *actors[random.bounded(4)];
                const RecordLine card = pool[random.bounded(int(pool.size()))];
                const bool there = machine.Cards().contains(card);
                const int action = random.bounded(3);
                trace(QStringLiteral("%1 on %2: %3")
                          .arg(action)
                          .arg(std::find(std::begin(actors), std::end(actors), &machine) -
                               std::begin(actors))
                          .arg(QString::fromUtf8(card)));
                if (there && action == 0) {
                    machine.Delete(card);
                    present[card] = 0;
                } else if (there && action == 1) {
                    const RecordLine edited = "Új " + QByteArray::number(++made) + ",9,9,9,9,9";
                    machine.Edit(card, edited);
                    present[card] = 0;
                    present[edited] = 1;
                    pool.append(edited);
                } else if (!there) {
                    machine.Add(card);
                    present[card] = 1;
                }
            } else if (kind < 11) {
                // Another program: an editor takes a card out or puts one
                // in, or a backup of an earlier register is restored. The
                // programs there follow it once the wait is over.
                const QList<RecordLine> before = owner.FileCards();
                QList<RecordLine> after = before;
                const int what = random.bounded(3);
                if (what == 0 && !after.isEmpty()) {
                    after.removeAt(random.bounded(int(after.size())));
                } else if (what == 1) {
                    const RecordLine card = pool[random.bounded(int(pool.size()))];
                    if (!after.contains(card))
                        after.append(card);
                } else if (!past[folder].isEmpty()) {
                    after = Machine::SortedLines(
                        past[folder][random.bounded(int(past[folder].size()))]);
                }
                std::sort(after.begin(), after.end());
                trace(QStringLiteral("other program %1 on folder %2: %3 -> %4")
                          .arg(what)
                          .arg(folder)
                          .arg(QString::fromUtf8(before.join(' ')),
                               QString::fromUtf8(after.join(' '))));
                for (const RecordLine &card : before) {
                    if (!after.contains(card))
                        present[card] = 0;
                }
                for (const RecordLine &card : after) {
                    if (!before.contains(card))
                        present[card] = 1;
                }
                Deliver(owner.Path("chipnote.txt"),
                        after.isEmpty() ? QByteArray() : after.join("\r\n") + "\r\n");
                QList<Machine *> there{&owner};
                if (folder == 0)
                    there.insert(random.bounded(2), twin.get());
                for (Machine *machine : there) {
                    machine->SetHistoryWait(std::chrono::milliseconds(0));
                    if (random.bounded(2))
                        machine->Refresh();
                    else
                        machine->MergeCopies();
                    machine->SetHistoryWait(std::chrono::hours(1));
                }
            } else {
                // Another running copy there saves a deletion and a card,
                // and is killed before the register's rename or after it.
                const QList<RecordLine> cards = owner.FileCards();
                const RecordLine deleted = !cards.isEmpty() && random.bounded(2)
                                               ? cards[random.bounded(int(cards.size()))]
                                               : RecordLine();
                const RecordLine added = "Megszakadt " + QByteArray::number(++made) + ",7,7,7,7,7";
                const qint64 lastHere = CardHistory::Now();
                while (QDateTime::currentMSecsSinceEpoch() <= lastHere)
                    QThread::usleep(100);
                const QString killedAt = random.bounded(2) ? "register" : "version";
                const QString output = RunSelfAsChild(
                    {}, {"CHIPNOTE_TEST_KILL_AT=" + killedAt,
                         "CHIPNOTE_TEST_REGISTER=" + owner.Path("chipnote.txt"),
                         "CHIPNOTE_TEST_CHANGE=" + QString::fromUtf8(deleted + '|' + added),
                         "XDG_STATE_HOME=" + owner.State()});
                QCOMPARE(output, QString());
                // And what is done here next comes after the child's acts.
                const qint64 childDone = QDateTime::currentMSecsSinceEpoch();
                while (QDateTime::currentMSecsSinceEpoch() <= childDone)
                    QThread::usleep(100);
                trace(QStringLiteral("killed at %1 on folder %2: -%3 +%4")
                          .arg(killedAt)
                          .arg(folder)
                          .arg(QString::fromUtf8(deleted), QString::fromUtf8(added)));
                if (!deleted.isEmpty())
                    present[deleted] = -1;
                present[added] = -1;
                pool.append(added);
                // The programs there see the file change.
                for (Machine *machine : {&owner, folder == 0 ? twin.get() : &owner}) {
                    if (random.bounded(2))
                        machine->Refresh();
                    else
                        machine->MergeCopies();
                }
            }
            for (int i = 0; i < 3; ++i)
                past[i].append(machines[i]->RegisterBytes());
        }
        for (Machine *machine : actors) {
            const RecordLine last = "Utolsó " + QByteArray::number(++made) + ",1,1,1,1,1";
            machine->Add(last);
            present[last] = 1;
        }
        QList<RecordLine> expected;
        QList<RecordLine> either;
        for (const auto &[card, there] : present) {
            if (there == 1)
                expected.append(card);
            if (there == -1)
                either.append(card);
        }
        std::sort(expected.begin(), expected.end());
        const auto determined = [&](QList<RecordLine> cards) {
            cards.removeIf([&](const RecordLine &card) { return either.contains(card); });
            return cards;
        };
        const auto inStep = [&] {
            for (const Machine *machine : machines) {
                if (machine->RegisterBytes() != m_a->RegisterBytes() || !Strays(*machine).isEmpty())
                    return false;
            }
            return true;
        };
        // A machine whose register did not change since the last meeting
        // takes no part in the next: the tool simply hands it the others'.
        QByteArray lastDelivered;
        for (int meeting = 0; meeting < 6 && !inStep(); ++meeting) {
            QList<int> changed;
            for (int i = 0; i < 3; ++i) {
                if (machines[i]->RegisterBytes() != lastDelivered)
                    changed.append(i);
            }
            if (changed.isEmpty())
                changed = {0, 1, 2};
            const int winner = changed.takeAt(random.bounded(int(changed.size())));
            const int kept =
                changed.isEmpty() ? winner : changed.takeAt(random.bounded(int(changed.size())));
            const int dropped = changed.isEmpty() ? -1 : changed.first();
            const bool historyLate = dropped >= 0 && random.bounded(2);
            trace(QStringLiteral("meeting: %1 wins, %2 kept, %3 dropped%4")
                      .arg(winner)
                      .arg(kept)
                      .arg(dropped)
                      .arg(historyLate ? ", its history late" : ""));
            const QByteArray versions[] = {
                machines[winner]->RegisterBytes(), machines[winner]->HistoryBytes(),
                machines[kept]->RegisterBytes(), machines[kept]->HistoryBytes()};
            for (int i = 0; i < 3; ++i) {
                Machine &to = *machines[i];
                Deliver(to.Path("chipnote.txt"), versions[0]);
                if (versions[2] != versions[0])
                    Deliver(to.Path(RegisterCopyName), versions[2]);
                if (historyLate && i == dropped)
                    continue;
                Deliver(to.Path(".chipnote.txt.history"), versions[1]);
                Deliver(to.Path(HistoryCopyName), versions[3]);
            }
            if (historyLate) {
                machines[dropped]->MergeCopies();
                Deliver(machines[dropped]->Path(".chipnote.txt.history"), versions[1]);
                Deliver(machines[dropped]->Path(HistoryCopyName), versions[3]);
            }
            lastDelivered = versions[0];
            for (Machine *machine : actors) {
                if (random.bounded(3) == 0)
                    machine->Start(); // the program started again, nothing pending
                machine->MergeCopies();
            }
        }
        QVERIFY2(inStep(), "the machines never met in step");
        trace(QStringLiteral("expected %1, either %2, found %3")
                  .arg(QString::fromUtf8(expected.join(' ')), QString::fromUtf8(either.join(' ')),
                       QString::fromUtf8(m_a->FileCards().join(' '))));
        for (const Machine *machine : machines)
            QCOMPARE(determined(machine->FileCards()), expected);
    }
    failed.dismiss();
}

// Each save tells in the history which machine wrote it and by what clock,
// in a line earlier versions pass over.
void TestSyncHistory::eachSaveSaysWhichMachineWroteAndWhen()
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    m_a->Add(Cards({"A 1"}).first());
    const AsMachine asA(m_a->State());
    const QByteArray key = ThisMachineKey();
    QVERIFY(key != ThisMachineKeyOf(*m_b));
    QCOMPARE(key.size(), 32);
    const QByteArray history = m_a->HistoryBytes();
    const qsizetype at = history.indexOf("\nm " + key + ' ');
    QVERIFY(at >= 0);
    const qint64 time = history.mid(at + 36, history.indexOf('\n', at + 1) - at - 36).toLongLong();
    QVERIFY(time >= before);
}

// A copy whose history never came (an older version's, a restored backup)
// brings back a card deleted here: it is kept for good, saved again in the
// history, so a later conflict copy of the version before does not drop it.
void TestSyncHistory::cardAnUnknownCopyKeptIsNotDroppedLater()
{
    StartInStep();
    const QByteArray inStep = m_a->RegisterBytes();
    Apply(*m_a, Expand("-Közös 01"));
    Apply(*m_a, Expand("+A 1"));
    const QByteArray withoutIt = m_a->RegisterBytes();
    Deliver(m_a->Path(RegisterCopyName), inStep + Cards({"Régi 1"}).first() + "\r\n");
    m_a->SetHistoryWait(std::chrono::milliseconds(0));
    QVERIFY(m_a->MergeCopies());
    const RecordLine back = Cards({"Közös 01"}).first();
    QVERIFY(m_a->FileCards().contains(back));
    QCOMPARE(ReadCardHistory(m_a->Path("chipnote.txt")).Latest(back), CardHistory::Event::Saved);
    Deliver(m_a->Path(RegisterCopyName), withoutIt); // known: by the history, not as additions
    m_a->MergeCopies();
    QVERIFY(m_a->FileCards().contains(back));
}

// A card deleted here, not yet saved, that another running copy saves
// again afterwards: the later act stands when this copy saves.
void TestSyncHistory::cardSavedAgainByAnotherCopyAfterItsDeletionHereStays()
{
    StartInStep();
    Machine other(m_a->Folder(), m_a->State());
    const RecordLine card = Cards({"Közös 01"}).first();
    Apply(other, Expand("-Közös 01"));
    Apply(other, Expand("+B 1"));     // gone from the file, deleted in the history
    Apply(*m_a, Expand("+Közös 01")); // A had not seen that: saved again, later
    Apply(*m_a, Expand("-Közös 02")); // not yet saved
    const RecordLine second = Cards({"Közös 02"}).first();
    Apply(other, Expand("+Közös 02")); // the other copy saves it again
    Apply(*m_a, Expand("+A 1"));       // and A writes its older deletion
    const QList<RecordLine> cards =
        Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04", "A 1", "B 1"});
    QCOMPARE(m_a->FileCards(), cards);
    const CardHistory history = ReadCardHistory(m_a->Path("chipnote.txt"));
    QCOMPARE(history.Latest(second), CardHistory::Event::Saved);
    QCOMPARE(history.Latest(card), CardHistory::Event::Saved);
}

void TestSyncHistory::versionFromBeforeOursIsFollowedAfterTheWait_data()
{
    QTest::addColumn<int>("savesBack");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QStringList>("expected"); // besides "Közös 02" to "Közös 04"
    QTest::newRow("an editor's undo") << 1 << false << QStringList{"A 1", "A 2", "A 4", "B 1"};
    QTest::newRow("a backup restored while running")
        << 2 << false << QStringList{"Közös 01", "A 1", "A 4", "B 1"};
    QTest::newRow("a backup restored while closed")
        << 2 << true << QStringList{"Közös 01", "A 1", "A 4", "B 1"};
}

// The register goes back to a version from before this machine's last one
// (an editor's undo, a backup), with no machine writing since: another
// program's change, not a sibling. It is followed once no history tells
// otherwise: what it took out is deleted, what it put back saved, and a
// conflict copy from a machine that never saw either does not undo that.
void TestSyncHistory::versionFromBeforeOursIsFollowedAfterTheWait()
{
    QFETCH(int, savesBack);
    QFETCH(bool, restart);
    QFETCH(QStringList, expected);
    StartInStep();
    QList<QByteArray> versions;
    for (const QString change : {"+A 1", "-Közös 01", "+A 2", "+A 3"}) {
        Apply(*m_a, Expand(change));
        if (!change.startsWith(u'-'))
            versions.append(m_a->RegisterBytes());
    }
    const QByteArray earlier = versions[versions.size() - 1 - savesBack];
    Deliver(m_a->Path("chipnote.txt"), earlier);
    if (restart)
        m_a->Start();
    QVERIFY(!m_a->MergeCopies());
    QVERIFY(m_a->NextWaitingCopy() > 0);
    QCOMPARE(m_a->RegisterBytes(), earlier);
    m_a->SetHistoryWait(std::chrono::milliseconds(0));
    QVERIFY(!m_a->MergeCopies());
    QCOMPARE(Strays(*m_a), QStringList());
    Apply(*m_a, Expand("+A 4"));
    const CardHistory history = ReadCardHistory(m_a->Path("chipnote.txt"));
    const QList<RecordLine> kept = Cards(expected);
    for (const RecordLine &card : Cards({"Közös 01", "A 1", "A 2", "A 3"}))
        QCOMPARE(history.Latest(card),
                 kept.contains(card) ? CardHistory::Event::Saved : CardHistory::Event::Deleted);
    Apply(*m_b, Expand("+B 1"));
    Conflict(*m_a, *m_b);
    m_a->MergeCopies();
    QCOMPARE(m_a->FileCards(), Cards(QStringList(expected) << "Közös 02"
                                                           << "Közös 03"
                                                           << "Közös 04"));
    QCOMPARE(Strays(*m_a), QStringList());
}

// The other machine's version, made without ours, replaces the register
// and its history while the program runs: the card deleted here stays
// deleted, though the refresh sees it come back with that version.
void TestSyncHistory::siblingDoesNotBringBackACardDeletedHere()
{
    StartInStep();
    const QString file = m_a->Path("chipnote.txt");
    CardRegister cards(QLocale(QLocale::Hungarian, QLocale::Hungary));
    cards.Open(file);
    cards.Delete(cards.IndexOf(Cards({"Közös 01"}).first()));
    cards.SaveCard(Cards({"A 1"}).first(), -1);
    Apply(*m_b, Expand("+B 1"));
    QSignalSpy refreshed(&cards, &CardRegister::refreshed);
    Sync(*m_b, *m_a);
    QVERIFY(refreshed.wait(10'000));
    cards.MergeConflictCopies();
    const QList<RecordLine> expected = Cards({"Közös 02", "Közös 03", "Közös 04", "A 1", "B 1"});
    QCOMPARE(m_a->FileCards(), expected);
    QCOMPARE(cards.Store().Lines(), expected);
    QCOMPARE(Strays(*m_a), QStringList());
}

void TestSyncHistory::restartWhileAVersionWaitsToBeJudgedChangesNothing_data()
{
    QTest::addColumn<bool>("undo"); // else an editor takes "Közös 01" out
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("an editor's version")
        << false << QStringList{"Közös 02", "Közös 03", "Közös 04", "A 1", "A 2", "A 3"};
    QTest::newRow("a version from before ours")
        << true << QStringList{"Közös 01", "Közös 02", "Közös 03", "Közös 04", "A 1", "A 3"};
}

// Another program's version waits to be judged, a card is saved here
// meanwhile, and the program restarts: the wait goes on where it was, and
// the version saved here says nothing of the one that waits.
void TestSyncHistory::restartWhileAVersionWaitsToBeJudgedChangesNothing()
{
    QFETCH(bool, undo);
    QFETCH(QStringList, expected);
    StartInStep();
    Apply(*m_a, Expand("+A 1"));
    const QByteArray before = m_a->RegisterBytes();
    if (undo) {
        Apply(*m_a, Expand("+A 2"));
        Deliver(m_a->Path("chipnote.txt"), before);
    } else {
        Deliver(m_a->Path("chipnote.txt"),
                Cards({"Közös 02", "Közös 03", "Közös 04", "A 1"}).join("\r\n") + "\r\n");
    }
    QVERIFY(!m_a->MergeCopies());
    const qint64 wait = m_a->NextWaitingCopy();
    QVERIFY(wait > 0);
    Apply(*m_a, Expand(undo ? "+A 3" : "+A 2"));
    m_a->Start();
    QVERIFY(!m_a->MergeCopies());
    QVERIFY(m_a->NextWaitingCopy() > 0);
    QVERIFY(m_a->NextWaitingCopy() <= wait);
    QCOMPARE(Strays(*m_a), QStringList());
    m_a->SetHistoryWait(std::chrono::milliseconds(0));
    QVERIFY(!m_a->MergeCopies());
    QCOMPARE(m_a->NextWaitingCopy(), -1);
    if (!undo)
        Apply(*m_a, Expand("+A 3"));
    QCOMPARE(m_a->FileCards(), Cards(expected));
    QCOMPARE(Strays(*m_a), QStringList());
    const RecordLine gone = Cards({undo ? "A 2" : "Közös 01"}).first();
    if (undo)
        Apply(*m_a, Expand("+A 4"));
    QCOMPARE(ReadCardHistory(m_a->Path("chipnote.txt")).Latest(gone), CardHistory::Event::Deleted);
    QVERIFY(QDir(m_a->State() + QStringLiteral("/chipnote"))
                .entryList({QStringLiteral("unconfirmed-*")}, QDir::Files)
                .isEmpty());
}

// A peer's history far over the bound comes as a conflict copy of the
// history: the history written keeps the bound, and this machine's recent
// events all.
void TestSyncHistory::hugeHistoryOfAPeerIsCutToTheBound()
{
    StartInStep();
    const qint64 earlier = CardHistory::Now() - 10LL * 24 * 60 * 60 * 1000;
    const qsizetype peerEvents = CardHistory::MinimumCardEvents + 20'000;
    QByteArray peer = "chipnote card history 1\n";
    for (qsizetype i = 0; i < peerEvents; ++i)
        peer += "s " + CardHistory::KeyOf("p" + QByteArray::number(i)) + ' ' +
                QByteArray::number(earlier + i) + '\n';
    Deliver(m_a->Path(HistoryCopyName), peer);
    Apply(*m_a, Expand("-Közös 01"));
    Apply(*m_a, Expand("+A 1"));
    QCOMPARE(Strays(*m_a), QStringList());
    const QByteArray written = m_a->HistoryBytes();
    QVERIFY(written.count('\n') < CardHistory::MinimumCardEvents + 100);
    const CardHistory history = ReadCardHistory(m_a->Path("chipnote.txt"));
    QCOMPARE(history.Latest(Cards({"Közös 01"}).first()), CardHistory::Event::Deleted);
    for (const RecordLine &card : Cards({"Közös 02", "Közös 03", "Közös 04", "A 1"}))
        QCOMPARE(history.Latest(card), CardHistory::Event::Saved);
    QVERIFY(!history.Latest("p0"));
    QCOMPARE(history.Latest(RecordLine("p" + QByteArray::number(peerEvents - 1))),
             CardHistory::Event::Saved);
}

// An editor takes a card out, and a card is saved here while that version
// waits to be judged; then the other machine's version, made without
// either, replaces the register with its history (no conflict copy): the
// card saved during the wait comes back too, with every other of ours.
void TestSyncHistory::cardSavedWhileAVersionWaitsIsGuardedToo()
{
    EditorTakesOutACardThenACardIsSaved();
    Apply(*m_b, Expand("+B 1"));
    Sync(*m_b, *m_a);
    QVERIFY(m_a->MergeCopies());
    const QList<RecordLine> expected =
        Cards({"Közös 01", "Közös 02", "Közös 03", "Közös 04", "A 1", "A 2", "B 1"});
    QCOMPARE(m_a->FileCards(), expected);
    QCOMPARE(Strays(*m_a), QStringList());
    m_a->Start(); // and so after a restart, once the wait is over
    m_a->SetHistoryWait(std::chrono::milliseconds(0));
    m_a->MergeCopies();
    QCOMPARE(m_a->FileCards(), expected);
}

#include "tst_synchistory.moc"
