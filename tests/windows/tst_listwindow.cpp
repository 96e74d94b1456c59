/*
 * Drives the list window as a user would and checks what the list, the register and the data file
 * hold afterwards. A typical test writes a data file, starts the program, triggers menu actions or
 * keys on the global windows, and compares the results. Commands that open a modal window return
 * when it closes, so a ModalWatcher is set up first and looks at the window while it is open.
 * Changes to files from outside are noticed through the event loop, so those tests poll or wait
 * for signals with a time limit. The windows and the register are shared globals, which is why
 * cleanup takes the program down after a test, passed or failed.
 */
#include "windowtestsupport.h"

#include "app/startup.h"
#include "record/datafilewatcher.h"
#include "windows/errorreport.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"
#include "windows/UnitMessage.h"

#include <QMenuBar>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>

#include <cmath>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The list window, its start-up and its menu commands.
class TestListWindow : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs initTestCase once before the tests, and init and cleanup around each test
    // function, or around each row when the test has a data function.
    void initTestCase();
    void init();
    void cleanup();

    void startWithoutDataFile();
    void startWithEmptyFile();
    void startSortsAndMergesCaseDuplicates();
    void unreadableFileIsReportedAndListStartsEmpty();
    void historyThatCannotBeKeptIsSaidOnce();
    void windowDefinition();
    void commandsNeedASelection();
    // A slot ending in "_data" is not a test itself: Qt Test calls it to fill the table of rows
    // for the slot of the same name without the ending.
    void enterOrDoubleClickShowsTheCard_data();
    void enterOrDoubleClickShowsTheCard();
    void menuBarHighlightsNothingWhileACardIsShown();
    void newOpensEmptyRecordWindowAlsoWhenListIsEmpty();
    void editAndRecordFillTheRecordWindow_data();
    void editAndRecordFillTheRecordWindow();
    void deleteSelectsNeighbour_data();
    void deleteSelectsNeighbour();
    void deleteWritesNothing();
    void selectedEntryIsScrolledIntoView();
    void entriesWithSameTextStandForTheirOwnCards();
    void rowsAreDrawnInAlternatingColours();
    void aboutShowsTheSameWindowEachTime();
    void aboutClosesWithItsKeys_data();
    void aboutClosesWithItsKeys();
    void exitClosesTheProgram();
    void listHasTheFocusAgainAfterEveryWindow_data();
    void listHasTheFocusAgainAfterEveryWindow();
    void listIsReadableInADarkTheme();
    void windowsOpenOverTheListWindow();
    void qtTextsAreHungarianButTheErrorDialogKeepsItsButtons();
    void startUpKeepsCodesOutOfCoreDumps();
    void listFollowsTheDataFile();
    void listWaitsWhileTheRecordWindowIsOpen();
    void conflictCopyAppearingIsMerged();
    void conflictCopyWaitingForHistoryIsMergedAtOnceThenRemoved();
    void conflictCopyThatCannotBeMergedIsReported();
    void typingFindsAsAnyListDoes();
    void typingFindsByTheCollation();

private:
    // Runs the command and returns the record window's values and Tag as
    // shown; the window is then closed.
    static std::pair<QStringList, int> ShownRecordWindow(QAction *command);
};

// The values are read in the handler because trigger() comes back after the window has closed, and
// closing resets the Tag. When the command opens no window, the list stays empty and the tag stays
// -1, so a comparison with a real mode fails.
std::pair<QStringList, int> TestListWindow::ShownRecordWindow(QAction *command)
{
    QStringList values;
    int tag = -1;
    ModalWatcher watcher([&](QWidget *modal) {
        for (int row = 0; row < TForm2::RowCount; ++row)
            values.append(Form2->Value(row));
        tag = Form2->Tag;
        modal->close();
    });
    command->trigger();
    return {values, tag};
}

void TestListWindow::initTestCase()
{
    // Must come before the first init, which deletes the register's files: outside a temporary
    // directory the run ends here with nothing removed.
    RequireTemporaryDataDirectory();
    PrepareApplication(*qApp);
}

void TestListWindow::init()
{
    RemoveDataFile();
}

void TestListWindow::cleanup()
{
    // The program ends before its files go, so no register is left watching them. This also runs
    // after a test that ended the program itself or did not start it, so ending it twice must stay
    // harmless.
    EndProgram();
    RemoveDataFile();
}

void TestListWindow::startWithoutDataFile()
{
    StartProgram();
    QCOMPARE(ListEntries(), QStringList());
    QCOMPARE(Form1->SelectedIndex(), -1);
    // Starting must not create the register; the missing file also does not count as a failed
    // load.
    QVERIFY(!QFile::exists(TestDataFile()));
    QVERIFY(!RecordList->LoadFailed());
}

void TestListWindow::startWithEmptyFile()
{
    PutDataFile("");
    StartProgram();
    // A file of zero bytes holds no line and so gives no entry. A blank line that has its own line
    // ending does count as a card, as entriesWithSameTextStandForTheirOwnCards shows.
    QCOMPARE(ListEntries(), QStringList());
    QCOMPARE(Form1->SelectedIndex(), -1);
    QCOMPARE(DataFileBytes(), QByteArray());
}

void TestListWindow::startSortsAndMergesCaseDuplicates()
{
    // Mixes line endings on purpose: CR LF, a bare LF, and a last line with none. "anna" and
    // "ANNA" carry the same codes and differ in case alone, so the five lines give four cards,
    // under the spelling that came first.
    PutDataFile("Zoltán,1,2,3,4,5\r\nanna,1,1,1,1,1\r\nANNA,1,1,1,1,1\r\n"
                "+36 30 123 4567,9,9,9,9,9\nÁdám,2,2,2,2,2");
    StartProgram();
    QCOMPARE(ListEntries(), (QStringList{"+36 30 123 4567", "Ádám", "anna", "Zoltán"}));
    QCOMPARE(RecordList->Count(), 4);
    QCOMPARE(Form1->SelectedIndex(), 0);
}

void TestListWindow::unreadableFileIsReportedAndListStartsEmpty()
{
    // Exists, is no directory, yet every read fails; root cannot read it either.
    QVERIFY(QFile::link("/proc/self/mem", TestDataFile()));
    QList<ShownMessageBox> seen;
    // The error appears during StartProgram, which does not return until it is answered, so the
    // watcher has to be in place already.
    ModalWatcher watcher(AnswerMessageBox(QMessageBox::Ok, &seen));
    StartProgram();
    QCOMPARE(watcher.shown, QStringList{"QMessageBox"});
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].caption, "tst_listwindow");
    QCOMPARE(seen[0].text, "Unable to open file \"" + TestDataFile() +
                               "\".\r\rPress OK to ignore and risk data corruption.\r"
                               "Press Cancel to kill the program.");
    QVERIFY(RecordList->LoadFailed());
    QCOMPARE(ListEntries(), QStringList());
    QVERIFY(Form1->isVisible()); // start-up went on after the error
}

// The cards' history cannot be written beside the register (a folder has
// its name): the cards are saved, and the user is told once what syncing
// can still promise.
void TestListWindow::historyThatCannotBeKeptIsSaidOnce()
{
    PutDataFile("a,1,1,1,1,1\r\n");
    const QString history = QFileInfo(TestDataFile()).dir().filePath(".chipnote.txt.history");
    QVERIFY(QDir().mkdir(history));
    // A failing check returns from the test early, and the QFile::remove calls in cleanup cannot
    // take a folder away, so the guard does it on each way out.
    const auto removeIt = qScopeGuard([&] { QDir().rmdir(history); });
    QList<ShownMessageBox> seen;
    ModalWatcher watcher(AnswerMessageBox(QMessageBox::Ok, &seen));
    StartProgram();
    RecordList->SaveCard("b,2,2,2,2,2", -1);
    // The message does not have to be up when SaveCard returns, so the check polls while the event
    // loop runs.
    QTRY_COMPARE(seen.size(), 1);
    RecordList->SaveCard("c,3,3,3,3,3", -1);
    // Gives the event loop a turn, in which a second message put off by the second save would be
    // shown. Without it the count could still be 1 just because the message had not come yet.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].icon, QMessageBox::Warning);
    QVERIFY2(seen[0].text.startsWith("A kártyák előzményei nem menthetők"),
             qPrintable(seen[0].text));
    QVERIFY(seen[0].text.contains("Kártya nem vész el"));
    QCOMPARE(DataFileBytes(), QByteArray("a,1,1,1,1,1\r\nb,2,2,2,2,2\r\nc,3,3,3,3,3\r\n"));
}

void TestListWindow::windowDefinition()
{
    StartProgram();
    QCOMPARE(Form1->windowTitle(), "Chipnote");
    QCOMPARE(Form1->menuBar(), Form1->MainMenu1);
    QStringList top;
    for (QAction *action : Form1->MainMenu1->actions())
        top.append(action->text());
    QCOMPARE(top, (QStringList{"&Fájl", "&Rekord"})); // Alt+F, Alt+R
    // An action with a menu would open that menu when chosen; without one, choosing it triggers
    // the command.
    QVERIFY(!Form1->mnuRecord->menu());               // a command of its own
    QStringList file;
    for (QAction *action : Form1->mnuFile->actions())
        file.append(action->isSeparator() ? "-" : action->text());
    // Each entry has its own access key. The lock's block shows the entries
    // for the register as it is (tst_registerlock).
    QCOMPARE(file, (QStringList{"Ú&j...", "-", "&Szerkeszt...", "-", "&Töröl", "-",
                                "&Lezárás jelmondattal...", "Jelmondat &módosítása...",
                                "&Feloldás véglegesen...", "Le&zárás most", "-", "&Névjegy...", "-",
                                "&Kilép"}));
    QCOMPARE(Form1->ListBox1->font().family(), "Tahoma");
    QVERIFY(Form1->ListBox1->font().bold());
    QCOMPARE(Form1->ListBox1->font().pixelSize(), 12);
    QCOMPARE(Form1->ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
    // Set once the list is painted.
    QTRY_COMPARE(QApplication::windowIcon().availableSizes().value(0), QSize(32, 32));
}

void TestListWindow::commandsNeedASelection()
{
    StartProgram();
    // Without a handler the watcher closes what it sees, so a command that wrongly opened a window
    // would show up in the list below instead of blocking the test.
    ModalWatcher watcher;
    Form1->mnuEdit->trigger();
    Form1->mnuRecord->trigger();
    Form1->mnuDelete->trigger();
    QCOMPARE(watcher.shown, QStringList());
    QCOMPARE(RecordList->Count(), 0);

    // Shown disabled while no card is selected; "Új..." and the rest always work.
    const auto cardCommandsEnabled = [] {
        return QList<bool>{Form1->mnuEdit->isEnabled(), Form1->mnuRecord->isEnabled(),
                           Form1->mnuDelete->isEnabled()};
    };
    QCOMPARE(cardCommandsEnabled(), (QList<bool>{false, false, false}));
    QVERIFY(Form1->mnuNew->isEnabled() && Form1->mnuAbout->isEnabled() &&
            Form1->mnuExit->isEnabled());
    // The windows are globals, so the first set is destroyed before a second start within the same
    // test.
    EndProgram();
    PutDataFile("a,1\r\n");
    StartProgram();
    // Enabled with no click made, because start-up selects the first entry.
    QCOMPARE(cardCommandsEnabled(), (QList<bool>{true, true, true}));
    Form1->mnuDelete->trigger(); // the last card goes
    QCOMPARE(RecordList->Count(), 0);
    QCOMPARE(cardCommandsEnabled(), (QList<bool>{false, false, false}));
}

void TestListWindow::enterOrDoubleClickShowsTheCard_data()
{
    QTest::addColumn<QString>("gesture");
    QTest::newRow("Return") << "Return";
    QTest::newRow("Enter") << "Enter";
    QTest::newRow("double click") << "double click";
}

// As "Rekord" does: the entry's card, read-only.
void TestListWindow::enterOrDoubleClickShowsTheCard()
{
    QFETCH(QString, gesture);
    PutDataFile("a,1\r\nb,2\r\nc,3\r\n");
    StartProgram();
    // The click positions below come from the list's layout, so the window must be on screen
    // first.
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    // Starts on a different row from the one the gesture is aimed at: seeing "b" then proves that
    // the gesture's own row was shown, not the one selected at start.
    Form1->SelectEntry(0);
    QStringList values;
    int tag = -1;
    ModalWatcher watcher([&](QWidget *modal) {
        // Row 0 of the record window is the SIM number, so rows 1 and 2 are the phone number and
        // the first PIN: "b" and "2" for the line "b,2".
        values = {Form2->Value(1), Form2->Value(2)};
        tag = Form2->Tag;
        modal->close();
    });
    QListView *list = Form1->ListBox1;
    if (gesture == "double click") {
        const QPoint entry = list->visualRect(Form1->ListModel->index(1)).center();
        // As with a real mouse, a plain click comes first and makes the row current before the
        // double click acts on it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, entry);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, entry);
    } else {
        Form1->SelectEntry(1);
        QTest::keyClick(list, gesture == "Enter" ? Qt::Key_Enter : Qt::Key_Return);
    }
    QCOMPARE(watcher.shown, QStringList{"TForm2"});
    QCOMPARE(values, (QStringList{"b", "2"}));
    QCOMPARE(tag, int(TForm2::ViewMode));
}

void TestListWindow::newOpensEmptyRecordWindowAlsoWhenListIsEmpty()
{
    StartProgram();
    // A value left in the window by hand: the new card must open with all six rows empty, so the
    // command has to clear them.
    Form2->SetValue(3, "left over");
    const auto [values, tag] = ShownRecordWindow(Form1->mnuNew);
    QCOMPARE(values, QStringList(6, QString()));
    QCOMPARE(tag, int(TForm2::NewMode));
}

void TestListWindow::editAndRecordFillTheRecordWindow_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("mode");
    QTest::newRow("Szerkeszt...") << "mnuEdit" << int(TForm2::EditMode);
    QTest::newRow("Rekord") << "mnuRecord" << int(TForm2::ViewMode);
}

void TestListWindow::editAndRecordFillTheRecordWindow()
{
    QFETCH(QString, command);
    QFETCH(int, mode);
    PutDataFile("a,1,2,3,4,5\r\nb phone,pin1,pin2,puk1,puk2,sim\r\nc\r\n");
    StartProgram();
    Form1->SelectEntry(1);
    // The data table names the actions by object name, so both commands share this body and differ
    // in the expected mode alone.
    QAction *action = Form1->findChild<QAction *>(command);
    const auto [values, tag] = ShownRecordWindow(action);
    // The window shows the SIM number first although the line stores it last; the other five keep
    // the stored order.
    QCOMPARE(values, (QStringList{"sim", "b phone", "pin1", "pin2", "puk1", "puk2"}));
    QCOMPARE(tag, mode);
    QCOMPARE(Form2->Tag, int(TForm2::ViewMode)); // closing resets the mode

    // A short line fills the missing values with empty strings.
    Form1->SelectEntry(2);
    QCOMPARE(ShownRecordWindow(action).first, (QStringList{"", "c", "", "", "", ""}));
}

void TestListWindow::deleteSelectsNeighbour_data()
{
    QTest::addColumn<int>("deleted");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<int>("selected");
    // The selection keeps its index, where the next card moves up, unless the index falls off the
    // end: deleting row 2 of three leaves rows 0 and 1, so row 1 is selected.
    QTest::newRow("first") << 0 << QStringList{"b", "c"} << 0;
    QTest::newRow("middle") << 1 << QStringList{"a", "c"} << 1;
    QTest::newRow("last selects the one before") << 2 << QStringList{"a", "b"} << 1;
}

void TestListWindow::deleteSelectsNeighbour()
{
    QFETCH(int, deleted);
    QFETCH(QStringList, remaining);
    QFETCH(int, selected);
    PutDataFile("a\r\nb\r\nc\r\n");
    StartProgram();
    Form1->SelectEntry(deleted);
    Form1->mnuDelete->trigger();
    QCOMPARE(ListEntries(), remaining);
    QCOMPARE(Form1->SelectedIndex(), selected);
    QCOMPARE(RecordList->Count(), 2);
    // The window deletes by position, so the list and the register must stay in the same order;
    // after deleting "b", "c" has to be at position 1 in both.
    QCOMPARE(RecordList->Get(0), remaining[0].toUtf8());
    QCOMPARE(RecordList->Get(1), remaining[1].toUtf8());
}

void TestListWindow::deleteWritesNothing()
{
    const QByteArray file("only,1,2,3,4,5\r\n");
    PutDataFile(file);
    StartProgram();
    Form1->mnuDelete->trigger();
    QCOMPARE(ListEntries(), QStringList());
    QCOMPARE(Form1->SelectedIndex(), -1);
    Form1->mnuDelete->trigger(); // nothing left: does nothing
    // The file is compared after the program has ended, so a write made while closing would be
    // caught as well as one made by the delete.
    EndProgram();
    QCOMPARE(DataFileBytes(), file);
    StartProgram(); // the card is back at the next start
    QCOMPARE(ListEntries(), QStringList{"only"});
}

void TestListWindow::selectedEntryIsScrolledIntoView()
{
    QByteArray file;
    // The numbers have the same length, so sorting as text keeps them in counting order and row i
    // shows 100000 + i.
    for (int i = 0; i < 5000; ++i)
        file += QByteArray::number(100000 + i) + ",1,2,3,4,5\r\n";
    PutDataFile(file);
    StartProgram();
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    Form1->SelectEntry(4999);
    Form1->mnuDelete->trigger();
    // Deleting the last of 5000 rows selects row 4998, whose text is 104998. The visible part
    // holds a small share of the rows, so the list must have scrolled for the rectangle check to
    // pass.
    QCOMPARE(Form1->SelectedIndex(), 4998);
    const QModelIndex selected = Form1->ListModel->index(4998);
    QVERIFY(Form1->ListBox1->viewport()->rect().contains(Form1->ListBox1->visualRect(selected)));
    QCOMPARE(selected.data().toString(), "104998");
}

void TestListWindow::entriesWithSameTextStandForTheirOwnCards()
{
    PutDataFile("x,2\r\n\r\nx,1\r\n,9\r\n");
    StartProgram();
    // The four lines sort to "", ",9", "x,1" and "x,2", but the list shows just the part before
    // the comma, giving two pairs that look alike.
    QCOMPARE(ListEntries(), (QStringList{"", "", "x", "x"}));
    Form1->SelectEntry(3);
    Form1->mnuDelete->trigger();
    QCOMPARE(RecordList->Count(), 3);
    // Row 3 was "x,2", so "x,1" must be what remains at position 2. Deleting by text could have
    // taken the wrong one of the pair.
    QCOMPARE(RecordList->Get(2), QByteArray("x,1"));
    Form1->SelectEntry(0);
    Form1->mnuDelete->trigger();
    // The blank line was at row 0; once it is gone ",9" moves up, which shows that the two empty
    // entries were told apart.
    QCOMPARE(RecordList->Get(0), QByteArray(",9"));
}

void TestListWindow::rowsAreDrawnInAlternatingColours()
{
    PutDataFile("alpha\r\nbeta\r\ngamma\r\n\r\n"); // the empty line sorts first
    StartProgram();
    // A fixed size gives the same width for the pixel checks; the rows are taken to be 18 pixels
    // high.
    Form1->resize(408, 334);
    Form1->SelectEntry(1);
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    const QImage image = Form1->ListBox1->viewport()->grab().toImage();
    const QPalette palette = Form1->ListBox1->palette();
    const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
    // Even rows are grey and odd rows white, but row 1 is selected and shows the highlight
    // instead, so white is first seen at row 3.
    const QColor expected[] = {QColor(239, 239, 239), highlight, QColor(239, 239, 239),
                               QColor(255, 255, 255)};
    // Row 0 has no text, so its colour is an unused placeholder that keeps the indexes in step
    // with the rows.
    const QColor textColours[] = {QColor(), palette.color(QPalette::HighlightedText),
                                  palette.color(QPalette::WindowText),
                                  palette.color(QPalette::WindowText)};
    const int right = image.width() - 2;
    for (int row = 0; row < 4; ++row) {
        const int top = row * 18;
        // Background at the row's edges and far right.
        for (QPoint point : {QPoint(1, top + 1), QPoint(right, top + 9), QPoint(2, top + 16)})
            QCOMPARE(image.pixelColor(point), expected[row]);
        // Text: nothing left of x = 4, and glyph pixels close to it.
        int firstInk = -1;
        // Goes column by column from the left, so the first pixel that is not background gives the
        // left edge of the text. The outer condition ends the search, since the break leaves just
        // the inner loop.
        for (int x = 0; x < 40 && firstInk < 0; ++x)
            for (int y = top; y < top + 18; ++y)
                if (image.pixelColor(x, y) != expected[row]) {
                    firstInk = x;
                    break;
                }
        if (row == 0) {
            QCOMPARE(firstInk, -1); // an empty line draws no text
            continue;
        }
        QVERIFY2(firstInk >= 4 && firstInk <= 6, qPrintable(QString::number(firstInk)));
        bool textColourFound = false;
        // One pixel of the exact text colour is enough: smoothed glyph edges blend with the
        // background, so many text pixels have colours in between. The search starts at x = 4,
        // where text may begin.
        for (int x = 4; x < 60 && !textColourFound; ++x)
            for (int y = top; y < top + 18; ++y)
                textColourFound |= image.pixelColor(x, y) == textColours[row];
        QVERIFY2(textColourFound, qPrintable(QString("row %1").arg(row)));
    }
    // Rows below the last entry are the list's own background.
    QCOMPARE(Form1->ListModel->rowCount(), 4);
}

void TestListWindow::aboutShowsTheSameWindowEachTime()
{
    StartProgram();
    QStringList texts;
    ModalWatcher watcher([&](QWidget *modal) {
        texts.append(frmMessage->Label1->text());
        // Holds for both openings, so the window is hidden and shown again rather than made anew,
        // and its text must not grow or change in between.
        QCOMPARE(modal, frmMessage);
        QTest::keyClick(modal, Qt::Key_Escape); // Escape closes it
    });
    Form1->mnuAbout->trigger();
    Form1->mnuAbout->trigger();
    QCOMPARE(watcher.shown, (QStringList{"TfrmMessage", "TfrmMessage"}));
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts[0], texts[1]);
    const QStringList lines = texts[0].split("\r\n");
    // The label separates its lines with CR LF; with bare LF the split would give a single line
    // and fail here.
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines[0], "Chipnote 1.0");
    QCOMPARE(lines[1], "SIM kártya nyilvántartó.");
    QCOMPARE(lines[4], "");
    QCOMPARE(frmMessage->windowTitle(), "Névjegy");
    QCOMPARE(frmMessage->size(), QSize(200, 130));
}

// Alt+R chooses "Rekord" on the menu bar itself, which highlights it until
// the command returns. The card window appears with nothing highlighted:
// a platform that does not take the highlight away on losing the focus
// (Wayland) would show it for as long as the card is open.
void TestListWindow::menuBarHighlightsNothingWhileACardIsShown()
{
    PutDataFile("a,1\r\n");
    StartProgram();
    QVERIFY(QTest::qWaitForWindowActive(Form1));
    QList<QAction *> highlighted; // when the card window is shown
    // A ModalWatcher handler runs a moment later, from the window's event loop. This filter looks
    // during the Show event itself, when a highlight that is cleared too late would still be
    // there.
    struct ShowWatcher : QObject
    {
        std::function<void()> shown;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Show)
                shown();
            return false;
        }
    } watchShow;
    watchShow.shown = [&] { highlighted.append(Form1->MainMenu1->activeAction()); };
    RecordWindow()->installEventFilter(&watchShow);
    ModalWatcher watcher;
    // Sent to the list, which has the keyboard focus in normal use, so the shortcut must get from
    // there to the menu bar.
    QTest::keyClick(Form1->ListBox1, Qt::Key_R, Qt::AltModifier);
    QCOMPARE(watcher.shown, QStringList{"TForm2"});
    // One null entry means that the window was shown once and that no menu entry was active then;
    // an empty list would mean the filter saw nothing.
    QCOMPARE(highlighted, QList<QAction *>{nullptr});
}

void TestListWindow::aboutClosesWithItsKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("closes");
    QTest::newRow("Escape") << int(Qt::Key_Escape) << true;
    QTest::newRow("Return") << int(Qt::Key_Return) << true;
    QTest::newRow("Enter") << int(Qt::Key_Enter) << true;
    QTest::newRow("Space") << int(Qt::Key_Space) << true;
    QTest::newRow("a letter") << int(Qt::Key_A) << false;
}

void TestListWindow::aboutClosesWithItsKeys()
{
    QFETCH(int, key);
    QFETCH(bool, closes);
    StartProgram();
    bool closedByKey = false;
    ModalWatcher watcher([&](QWidget *modal) {
        QTest::keyClick(modal, Qt::Key(key));
        // Read before close(), which would hide the window in any case. The close is still needed
        // for the letter's row, where the key leaves the window open and trigger() would not
        // return.
        closedByKey = !modal->isVisible();
        modal->close();
    });
    Form1->mnuAbout->trigger();
    QCOMPARE(watcher.shown, QStringList{"TfrmMessage"});
    QCOMPARE(closedByKey, closes);
}

void TestListWindow::exitClosesTheProgram()
{
    StartProgram();
    QVERIFY(Form1->isVisible());
    Form1->mnuExit->trigger();
    // Closing hides the window but does not destroy it: Form1 can still be asked here, and cleanup
    // destroys it.
    QVERIFY(!Form1->isVisible());
}

void TestListWindow::listHasTheFocusAgainAfterEveryWindow_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("route");
    // The ways out of a window are rows of their own, as each may hand the focus back differently.
    // The about window has neither a Back command nor a Save button, hence its shorter list.
    for (const char *route : {"Back", "Escape", "close", "Save"})
        QTest::newRow(qPrintable(QString("record window, ") + route)) << "mnuEdit" << route;
    for (const char *route : {"Escape", "close"})
        QTest::newRow(qPrintable(QString("about window, ") + route)) << "mnuAbout" << route;
}

void TestListWindow::listHasTheFocusAgainAfterEveryWindow()
{
    QFETCH(QString, command);
    QFETCH(QString, route);
    PutDataFile("a,1\r\nb,2\r\nc,3\r\n");
    StartProgram();
    QVERIFY(QTest::qWaitForWindowActive(Form1));
    Form1->menuBar()->setFocus(); // as after choosing from the menu bar by keyboard
    ModalWatcher watcher([&](QWidget *modal) {
        if (route == "Back")
            Form2->mnuBack->trigger();
        else if (route == "Save")
            Form2->btnSave->click();
        else if (route == "Escape")
            QTest::keyClick(modal, Qt::Key_Escape);
        else
            modal->close();
    });
    Form1->findChild<QAction *>(command)->trigger();
    QCOMPARE(watcher.shown.size(), 1);
    // The focus may return a little after the window has closed, when the list window becomes
    // active again, so the check polls.
    QTRY_COMPARE(QApplication::focusWidget(), Form1->ListBox1);
    // Row 0 is selected from the start, and saving the unchanged card leaves it there, so one Down
    // must reach row 1. This shows that the list really takes keys, not just that it is named as
    // the focus widget.
    QTest::keyClick(Form1->ListBox1, Qt::Key_Down);
    QCOMPARE(Form1->SelectedIndex(), 1);
}

// Contrast ratio (WCAG) between the background, the area's most common
// colour, and the pixel that differs from it most.
static double InkContrast(const QImage &image, const QRect &area)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    // Starts as fully transparent black, which an opaque image does not contain. Its count is then
    // 0, so the first colour seen replaces it, and after that a colour needs a strictly higher
    // count.
    QRgb background = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(background))
            background = it.key();
    // An area of one colour stays at 1.0 and so fails a readability check, which also catches text
    // that is not drawn. The farthest colour is used because smoothed glyph edges lie between text
    // and background and would lower an average.
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, ContrastRatio(QColor(it.key()), QColor(background)));
    return best;
}

void TestListWindow::listIsReadableInADarkTheme()
{
    const QPalette saved = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    // Set before the program starts, so the windows are created under the dark palette, as they
    // would be on a desktop with such a theme.
    QApplication::setPalette(dark);
    PutDataFile("alpha,1234\r\nbeta,5678\r\ngamma\r\n");
    StartProgram();
    Form1->resize(408, 334);
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    const QImage list = Form1->ListBox1->viewport()->grab().toImage();
    for (int row = 0; row < 3; ++row) {
        // Row 0 is the selected entry and rows 1 and 2 have the two alternating backgrounds, so
        // the three cover each kind of row. 4.5 is the WCAG minimum for text of normal size.
        const double contrast = InkContrast(list, QRect(0, row * 18, 80, 18));
        QVERIFY2(contrast >= 4.5, qPrintable(QString("row %1: %2").arg(row).arg(contrast)));
    }
    // The card and the about text stay readable too.
    Form2->SetFields(RecordFields::FromLine("alpha,1234"));
    Form2->resize(400, 300);
    // grab() paints a widget that is not on screen too, so neither the record window nor the about
    // window has to be opened.
    const QImage grid = Form2->SG1->grab().toImage();
    const QRect pinCell = Form2->SG1->visualItemRect(Form2->SG1->item(2, 1));
    const QRect labelCell = Form2->SG1->visualItemRect(Form2->SG1->item(2, 0));
    // Leaves out the outermost pixels of the cell, so that a line along its edge cannot be taken
    // for text. Row 2 is the first PIN, with its value in column 1 and its label in column 0.
    QVERIFY(InkContrast(grid, pinCell.adjusted(1, 1, -1, -1)) >= 4.5);
    QVERIFY(InkContrast(grid, labelCell.adjusted(1, 1, -1, -1)) >= 4.5);
    const QImage about = frmMessage->grab().toImage();
    QVERIFY(InkContrast(about, QRect(10, 10, 180, 20)) >= 4.5);
    QApplication::setPalette(saved);
}

void TestListWindow::windowsOpenOverTheListWindow()
{
    StartProgram();
    for (QDialog *window : std::initializer_list<QDialog *>{Form2, frmMessage}) {
        QCOMPARE(window->parentWidget(), Form1);
        // A widget with a parent is normally drawn inside it; these must be windows of their own
        // that merely belong to the list window.
        QVERIFY(window->isWindow());
    }
    const Qt::WindowFlags about = frmMessage->windowFlags();
    // The window type is a value within a group of bits, not a single flag, so it is masked out
    // before it is compared.
    QCOMPARE(about & Qt::WindowType_Mask, Qt::Dialog);
    QVERIFY(!(about & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(Form1->size(), QSize(408, 334));
}

void TestListWindow::qtTextsAreHungarianButTheErrorDialogKeepsItsButtons()
{
    // Holds before the program is started, because initTestCase has already prepared the
    // application, translations included.
    QCOMPARE(QCoreApplication::translate("QLineEdit", "&Copy"), "&Másolás");
    QVERIFY(QFile::link("/proc/self/mem", TestDataFile()));
    QList<ShownMessageBox> seen;
    ModalWatcher watcher(AnswerMessageBox(QMessageBox::Ok, &seen));
    StartProgram();
    QCOMPARE(seen.size(), 1);
    // The same run has Hungarian Qt texts, so the English captions show that the error dialog sets
    // its buttons apart from the translation. Access-key marks were removed when the box was
    // recorded.
    QCOMPARE(seen[0].buttonTexts, (QStringList{"OK", "Cancel"}));
}

void TestListWindow::startUpKeepsCodesOutOfCoreDumps()
{
    // In a child, so this test process stays dumpable; as a user who allows
    // core files of any size.
    const pid_t child = ::fork();
    // The child must leave through _exit: returning would run the remaining tests a second time,
    // and a normal exit would run the cleanup of objects it shares a copy of with the parent.
    if (child == 0) {
        // Raised first, so that the zeros read back come from the call under test and not from
        // limits the test was started with.
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        KeepCodesOutOfCoreDumps();
        // The hard limit has to be 0 as well, since a process may raise its soft limit up to the
        // hard one. The results travel back as the exit code, the child having no other way to
        // report a failure.
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        ::_exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1);
    }
    QVERIFY(child > 0);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit code to read.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// As another program or a sync tool saves: a new file renamed over the old.
static void ReplaceDataFile(const QByteArray &bytes)
{
    WriteFixture(TestDataFile() + ".new", bytes);
    // The C function is used because it replaces an existing target in one step, while
    // QFile::rename refuses to. The name then belongs to a different file, so noticing the change
    // takes more than watching writes to the old one.
    QCOMPARE(::rename(QFile::encodeName(TestDataFile() + ".new").constData(),
                      QFile::encodeName(TestDataFile()).constData()),
             0);
}

void TestListWindow::listFollowsTheDataFile()
{
    PutDataFile("a,1\r\nb,2\r\nc,3\r\n");
    StartProgram();
    Form1->SelectEntry(1); // "b"
    ReplaceDataFile("a,1\r\nb,2\r\nx,9\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(ListEntries(), (QStringList{"a", "b", "x"}), 5000);
    // The third card was replaced while the second stayed, so the selection must survive the
    // reload instead of going back to the first entry.
    QCOMPARE(Form1->SelectedIndex(), 1); // still "b"

    // The selected card goes away: its neighbour is selected.
    Form1->SelectEntry(2); // "x"
    ReplaceDataFile("a,1\r\nb,2\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(ListEntries(), (QStringList{"a", "b"}), 5000);
    // Row 2 no longer exists, so the new last row is selected, the same rule as in
    // deleteSelectsNeighbour.
    QCOMPARE(Form1->SelectedIndex(), 1);

    // Written in place, as an editor does; then removed, which keeps the list.
    PutDataFile("a,1\r\nb,2\r\nc,3\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(ListEntries(), (QStringList{"a", "b", "c"}), 5000);
    // Removal leaves the list as it was, so comparing entries would pass before anything had
    // happened; the signal tells when the removal has been handled. The spy is made before the
    // removal so that it cannot miss it.
    QSignalSpy refreshed(RecordList, &CardRegister::refreshed);
    RemoveDataFile();
    QVERIFY(refreshed.wait(5000));
    QCOMPARE(ListEntries(), (QStringList{"a", "b", "c"}));
}

void TestListWindow::listWaitsWhileTheRecordWindowIsOpen()
{
    PutDataFile("a,1\r\nb,2\r\n");
    StartProgram();
    Form1->SelectEntry(1);
    QStringList whileOpen;
    ModalWatcher watcher([&](QWidget *modal) {
        // This handler runs inside the record window's event loop, so waiting here lets the file
        // watcher work while the window stays open. Both spies are made before the file changes.
        QSignalSpy noticed(RecordList->findChild<DataFileWatcher *>(), &DataFileWatcher::changed);
        QSignalSpy refreshed(RecordList, &CardRegister::refreshed);
        ReplaceDataFile("0,0\r\na,1\r\nb,2\r\n");
        QVERIFY(noticed.wait(5000));    // the change is seen, and waits
        // The first wait proves that the change was noticed; without it, a missing refresh could
        // just mean that the watcher had been slow.
        QVERIFY(!refreshed.wait(1000)); // not followed while the window is open
        whileOpen = ListEntries();
        modal->close();
    });
    Form1->mnuEdit->trigger();
    QCOMPARE(whileOpen, (QStringList{"a", "b"}));
    QTRY_COMPARE_WITH_TIMEOUT(ListEntries(), (QStringList{"0", "a", "b"}), 5000);
    // "0" sorts before the others and moves "b" from row 1 to row 2; the selection follows the
    // card, not the row number.
    QCOMPARE(Form1->SelectedIndex(), 2); // still "b"
}

// A copy from a machine whose history has not come (or never will): its
// cards show at once, the copy waits beside the register, and once the
// wait is over it is merged for good and removed, with no save of the
// user's needed.
void TestListWindow::conflictCopyWaitingForHistoryIsMergedAtOnceThenRemoved()
{
    PutDataFile("a,1,2,3,4,5\r\n");
    StartProgram();
    // Long enough to see the copy still waiting, and short enough for the test to sit the wait
    // out.
    RecordList->SetHistoryWait(std::chrono::milliseconds(1500));
    RecordList->SaveCard("b,1,2,3,4,5", -1); // a history of this side
    const QString copy = QFileInfo(TestDataFile()).absolutePath() +
                         "/chipnote.sync-conflict-20261215-101500-ABCDEF7.txt";
    QElapsedTimer since;
    since.start();
    WriteFixture(copy, "a,1,2,3,4,5\r\nc,3,4,5,6,7\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(ListEntries(), (QStringList{"a", "b", "c"}), 5000);
    // The list may take up to 5 s to follow on a busy machine, by which time the 1.5 s wait may be
    // over and the copy rightly gone. Its presence is therefore checked only within the first
    // second, half a second short of the wait.
    if (since.elapsed() < 1000)
        QVERIFY(QFile::exists(copy));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(copy), 8000);
    // The cards of the copy were already shown, so merging it for good must not add "c" a second
    // time.
    QCOMPARE(ListEntries(), (QStringList{"a", "b", "c"}));
    QCOMPARE(DataFileBytes(), QByteArray("a,1,2,3,4,5\r\nb,1,2,3,4,5\r\nc,3,4,5,6,7\r\n"));
}

void TestListWindow::conflictCopyAppearingIsMerged()
{
    PutDataFile("a,1,2,3,4,5\r\n");
    StartProgram();
    const QString copy = QFileInfo(TestDataFile()).absolutePath() +
                         "/chipnote.sync-conflict-20261215-101500-ABCDEF7.txt";
    WriteFixture(copy, "a,1,2,3,4,5\r\nc,3,4,5,6,7\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(ListEntries(), (QStringList{"a", "c"}), 5000);
    // Compared without waiting: by the time the list shows "c", the merged register must be in the
    // file. The copy may be removed slightly later, so its absence is polled for.
    QCOMPARE(DataFileBytes(), QByteArray("a,1,2,3,4,5\r\nc,3,4,5,6,7\r\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(copy), 5000);
}

// The merge the register makes by itself fails: the error dialog says so,
// and the run goes on.
void TestListWindow::conflictCopyThatCannotBeMergedIsReported()
{
    PutDataFile("a,1,2,3,4,5\r\n");
    StartProgram();
    QList<ShownMessageBox> seen;
    ModalWatcher watcher(AnswerMessageBox(QMessageBox::Ok, &seen));
    const QString copy = QFileInfo(TestDataFile()).absolutePath() +
                         "/chipnote.sync-conflict-20261215-101500-ABCDEF7.txt";
    // The files cleanup removes include neither a folder in the register's place nor the conflict
    // copy, so both are cleared here, on an early return too. The program ends first, so it does
    // not react to their removal.
    const auto cleanUp = qScopeGuard([&] {
        EndProgram();
        QDir(TestDataFile()).removeRecursively();
        QFile::remove(copy);
    });
    // Frees the name so that a folder can take it; the merged register then cannot be written
    // there and the save fails.
    RemoveDataFile();
    QVERIFY(QDir().mkdir(TestDataFile()));
    WriteFixture(copy, "c,3,4,5,6,7\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 5000);
    QCOMPARE(seen[0].text, ErrorDialogText("Unable to create file \"" + TestDataFile() + "\""));
    // The card of the copy is not shown, because the merge did not succeed; the list keeps what it
    // had.
    QCOMPARE(ListEntries(), QStringList{"a"});
    QVERIFY(Form1->isVisible());
}

// Typing in the list goes where a plain list of the same texts goes, key by
// key: "|" stands for a pause longer than the keyboard input interval.
void TestListWindow::typingFindsAsAnyListDoes()
{
    const QStringList entries{"+36 20", "+36 30", "Anna", "anna 2", "Bela", "bob", "Cecil", "zed"};
    QByteArray file;
    for (const QString &entry : entries)
        file += entry.toUtf8() + ",1\r\n";
    PutDataFile(file);
    StartProgram();
    QStringListModel plainModel(ListEntries()); // in the list's own order
    QListView plain;
    plain.setModel(&plainModel);
    // Both lists start at the first entry and are not reset between sequences, so each sequence
    // goes on from where the last one ended, in both alike.
    plain.setCurrentIndex(plainModel.index(0));
    for (const char *keys :
         {"a", "b|b|b", "bo", "AN", "anna |", "+363", "x", "z|a", "c|e", "+|+|+"}) {
        const QString sequence = QString::fromUtf8(keys);
        // Splitting on an empty string gives the characters one by one, so "anna |" is five keys,
        // the space among them, and then a pause.
        for (const QString &key : sequence.split(QString(), Qt::SkipEmptyParts)) {
            if (key == "|") {
                QTest::qWait(QApplication::keyboardInputInterval() + 100);
                continue;
            }
            Form1->ListBox1->keyboardSearch(key);
            plain.keyboardSearch(key);
            QVERIFY2(Form1->SelectedIndex() == plain.currentIndex().row(),
                     qPrintable(QString("%1, key %2: %3, not %4")
                                    .arg(sequence, key)
                                    .arg(Form1->SelectedIndex())
                                    .arg(plain.currentIndex().row())));
        }
        // Ends the search in progress; otherwise the first key of the next sequence would be added
        // to the text typed so far.
        QTest::qWait(QApplication::keyboardInputInterval() + 100);
    }
    // The same key typed quickly goes on to the next entry starting with it.
    Form1->SelectEntry(0);
    Form1->ListBox1->keyboardSearch("a");
    const int first = Form1->SelectedIndex();
    Form1->ListBox1->keyboardSearch("a");
    QCOMPARE(Form1->SelectedIndex(), first + 1);
    QVERIFY(ListEntries()[first + 1].startsWith("a", Qt::CaseInsensitive));
}

// Matching follows the list's collation and case rules; the found entry is
// the first of the cards that start alike.
void TestListWindow::typingFindsByTheCollation()
{
    PutDataFile(QStringLiteral("Ágnes,1\r\nBéla,1\r\nbéla 2,1\r\nBELA,1\r\nCsaba,1\r\n").toUtf8());
    StartProgram();
    QCOMPARE(ListEntries(), (QStringList{"Ágnes", "béla 2", "BELA", "Béla", "Csaba"}));
    // Letter case and, at the start of a name, accents are the collation's
    // business: "bé" goes to the first of the three Bélas.
    Form1->ListBox1->keyboardSearch("bé");
    // Three entries match and the first of them in list order is "béla 2" at row 1, although
    // "Béla" at row 3 looks closer to what was typed.
    QCOMPARE(Form1->SelectedIndex(), 1);
    QTest::qWait(QApplication::keyboardInputInterval() + 100);
    Form1->SelectEntry(0);
    Form1->ListBox1->keyboardSearch("ÁG");
    QCOMPARE(Form1->SelectedIndex(), 0); // a new search goes past the current entry, wrapping
    QTest::qWait(QApplication::keyboardInputInterval() + 100);
    Form1->ListBox1->keyboardSearch("c");
    // "Csaba" is the last of the five. The pause before it keeps "c" from being added to "ÁG",
    // which would match nothing.
    QCOMPARE(Form1->SelectedIndex(), 4);
}

// The test class is declared in this source file, so the code moc generates for it has to be
// included after it.
QTEST_MAIN(TestListWindow)
#include "tst_listwindow.moc"
