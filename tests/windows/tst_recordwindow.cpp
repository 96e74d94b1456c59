/*
 * Runs the program through its real windows and checks what a user action leaves behind. A typical
 * test writes a data file, starts the program, triggers a menu command of Form1 and hands a
 * scenario to InRecordWindow, which runs it while the modal Form2 is open. Afterwards the test
 * compares the list shown, the cards in RecordList and the bytes of the file, which have to agree.
 * Start-up reads the file, so it is written before StartProgram; a file changed later plays the
 * part of another running copy. The tests share one object and one data file path, so init and
 * cleanup reset both around each test.
 */
#include "syscallfaults.h"
#include "windowtestsupport.h"

#include "app/startup.h"
#include "windows/desktopfont.h"
#include "windows/errorreport.h"
#include "windows/secretclipboard.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"
#include "windows/UnitMessage.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>

// The fault kind travels through a data table, and addColumn and QFETCH work only with types known
// to Qt's meta-type system.
Q_DECLARE_METATYPE(SyscallFault)

// Clipboard data as another program's arrives: not a plain QMimeData.
class OtherProgramsData : public QMimeData
{
    Q_OBJECT
};

// The record window: viewing, editing, adding and saving cards.
class TestRecordWindow : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls initTestCase once before the first test, and init and cleanup around each
    // test, for a data-driven test around each of its rows.
    void initTestCase();
    void init();
    void cleanup();

    void windowDefinition();
    void roadOfOneEdit();
    void viewThenEditThenSave();
    void newCardTakesItsSortedPosition();
    void newCardIntoEmptyRegisterCreatesOwnerOnlyFile();
    void newCardEqualToStoredOneIsNotSaved();
    void editEqualToAnotherCardMerges();
    void savingUnchangedRewritesSameFile();
    void allValuesEmpty();
    void backDropsTypedValues();
    void labelColumnIsNeverEditedOrCurrent();
    void currentValueIsDrawnInTheModesColour_data();
    void currentValueIsDrawnInTheModesColour();
    void valueWithCommaOrLineBreakIsRefused_data();
    void valueWithCommaOrLineBreakIsRefused();
    void failedWriteChangesNothingAndSaveRetries();
    void failedWriteOnFullDiskKeepsTheFile();
    void failedSaveThenSaveAgain_data();
    void failedSaveThenSaveAgain();
    void unreadFileIsNeverReplaced();
    void editSurvivesLosingActivation();
    void saveMergesCardsAnotherRunWrote();
    void unchangedValuesKeepTheirBytes();
    void longValuesSurviveTheCellEditor();
    void tabReachesTheButtons();
    void escapeBringsBackTheCellsText();
    void typingInsideAValueAndUndoing();
    void shrunkWindowKeepsGridAndButtonsWhole();
    void focusedButtonsShowTheirFocus();
    void labelsFitTheirColumn();
    void everyLabelAndValueIsWhollyVisible_data();
    void everyLabelAndValueIsWhollyVisible();
    void windowsFollowALargerDesktopFont_data();
    void windowsFollowALargerDesktopFont();
    void cardWindowKeepsItsProportions_data();
    void cardWindowKeepsItsProportions();
    void screenReadersGetNamesAndLabels();
    void longValuesAreNotShortened();
    void sizeLimitGivesAMessageNotASignal();
    void copiedCodesAreSecretAndCleared();
    void cutAndMenuCopyAreSecretToo();
    void onlyOurOwnCopyIsMarkedOrCleared();
    void hugeValuesAreKeptOnceAndWhole();

private:
    // Runs the command; `scenario` runs once the record window is shown.
    // Message boxes are answered with OK and their texts collected. A record
    // window still open after the scenario is closed with Back.
    void InRecordWindow(QAction *command, const std::function<void()> &scenario);
    // Types into the value cell of the row, leaving its editor open.
    static void TypeInto(int row, const QString &text);
    // The value cell's editor that is open, or null.
    static QLineEdit *OpenEditor();
    // Opens the editor of a row's value with F2, as a keyboard user does.
    static QLineEdit *EditWithF2(int row);
    // The six values from the top row down, which is not the order in the file: the window starts
    // with the SIM number, a line of the file ends with it. The card "d,4,4,4,4,sim 9" would give
    // {"sim 9", "d", "4", "4", "4", "4"}.
    static QStringList Values();

    // Grows with each InRecordWindow call in a test, so a test that opens the window twice and
    // wants only the later messages clears it in between.
    QStringList m_messages;
    // Whether Form2 was still visible when the scenario ended, before it was closed with Back.
    // After a click on Save, true means the save was refused or failed, false that it went
    // through.
    bool m_stayedOpen = false;
};

void TestRecordWindow::initTestCase()
{
    // Comes first because init and cleanup delete whatever is at the data file's path, and the
    // tests put their own cards there.
    RequireTemporaryDataDirectory();
    PrepareApplication(*qApp);
}

// The test object outlives a single test, so messages and the open flag of the previous one would
// otherwise still be there, as would a file left by a run that was broken off.
void TestRecordWindow::init()
{
    RemoveDataFile();
    m_messages.clear();
    m_stayedOpen = false;
}

void TestRecordWindow::cleanup()
{
    // The program ends before its file is taken away. Some tests have already ended it themselves,
    // so this may be the second EndProgram in a row.
    EndProgram();
    QFileInfo data(TestDataFile());
    // Tests of failing writes put a directory at the file's path. If such a test stops at a failed
    // check, the directory is still there, and only a recursive removal clears the path for the
    // next test.
    if (data.isDir())
        QDir(TestDataFile()).removeRecursively();
    RemoveDataFile();
}

// The command does not return while the modal window is open, so the scenario has to run from the
// watcher's handler. A failed check inside a scenario returns from the scenario alone: the test is
// marked as failed, the window is still closed with Back, and the code after this call still runs.
void TestRecordWindow::InRecordWindow(QAction *command, const std::function<void()> &scenario)
{
    QList<ShownMessageBox> seen;
    const ModalWatcher::Handler answerOk = AnswerMessageBox(QMessageBox::Ok, &seen);
    // The same handler serves both kinds of window. A message box opened by a click on Save inside
    // the scenario is answered while that click is still being handled, so the scenario goes on
    // after the click with the box already gone.
    ModalWatcher watcher([&](QWidget *modal) {
        if (qobject_cast<QMessageBox *>(modal)) {
            answerOk(modal);
            return;
        }
        QCOMPARE(modal, Form2);
        scenario();
        // Read before Back is triggered, since Back hides the window and the answer would then be
        // false in either case.
        m_stayedOpen = Form2->isVisible();
        if (m_stayedOpen)
            Form2->mnuBack->trigger();
    });
    // Returns once the record window is closed. The texts are copied to m_messages only after
    // that, so a scenario can't check the messages of its own run; tests do it after
    // InRecordWindow.
    command->trigger();
    for (const ShownMessageBox &box : seen)
        m_messages.append(box.text);
    QVERIFY(!Form2->isVisible());
}

// Looks at the grid's child editors on each call and keeps no pointer, because an editor lives
// only as long as one edit. Callers that go on using the result check it first, as it is null when
// nothing is being edited.
QLineEdit *TestRecordWindow::OpenEditor()
{
    QLineEdit *editor = nullptr; // closed editors linger hidden until deleted
    for (QLineEdit *candidate : Form2->SG1->findChildren<QLineEdit *>())
        if (candidate->isVisible())
            editor = candidate;
    return editor;
}

// Unlike TypeInto this leaves the text as it is, so a test can move the cursor, cut or undo inside
// the stored value. The result is null if the grid did not open an editor.
QLineEdit *TestRecordWindow::EditWithF2(int row)
{
    Form2->SG1->setCurrentItem(Form2->SG1->item(row, TForm2::ValueColumn));
    QTest::keyClick(Form2->SG1, Qt::Key_F2);
    return OpenEditor();
}

// Replaces the whole value: the old text is selected first, so the first key overwrites it. An
// empty text sends no key and leaves the old value. Calling this for another row moves the current
// cell and so ends the earlier edit. The QVERIFY returns from this helper only, not from the
// calling test.
void TestRecordWindow::TypeInto(int row, const QString &text)
{
    QTableWidgetItem *cell = Form2->SG1->item(row, TForm2::ValueColumn);
    Form2->SG1->setCurrentItem(cell);
    Form2->SG1->editItem(cell);
    QLineEdit *editor = OpenEditor();
    QVERIFY(editor);
    editor->selectAll();
    QTest::keyClicks(editor, text);
}

QStringList TestRecordWindow::Values()
{
    QStringList values;
    for (int row = 0; row < TForm2::RowCount; ++row)
        values.append(Form2->Value(row));
    return values;
}

// Pins the designed sizes and positions in pixels. They hold for desktop fonts up to 11 pt;
// windowsFollowALargerDesktopFont checks how they grow above that, for example the 80 pixel wide
// button to 120 at 16.5 pt.
void TestRecordWindow::windowDefinition()
{
    StartProgram();
    QCOMPARE(Form2->windowTitle(), "Chipnote");
    QCOMPARE(Form2->SG1->columnCount(), 2);
    QCOMPARE(Form2->SG1->rowCount(), 6);
    QCOMPARE(Form2->SG1->columnWidth(0), 80);
    QCOMPARE(Form2->SG1->columnWidth(1), 160);
    QCOMPARE(Form2->SG1->height(), 160);
    const QStringList labels{"SIM szám:", "Telefonszám:", "PIN1:", "PIN2:", "PUK1:", "PUK2:"};
    for (int row = 0; row < 6; ++row)
        QCOMPARE(Form2->SG1->Cell(0, row), labels[row]);
    QCOMPARE(Form2->btnEdit->pos(), QPoint(80, 200));
    // Both buttons have the same place because only one is visible at a time: Edit while viewing,
    // Save while editing.
    QCOMPARE(Form2->btnSave->pos(), QPoint(80, 200));
    QCOMPARE(Form2->btnEdit->text(), "&Szerkeszt"); // Alt+S
    QCOMPARE(Form2->btnSave->text(), "&Ment");      // Alt+M
    QVERIFY(Form2->btnEdit->styleSheet().contains("rgb(253, 210, 0)"));
    QVERIFY(Form2->btnSave->styleSheet().contains("rgb(255, 0, 0)"));
    QVERIFY(Form2->btnSave->styleSheet().contains("white"));
    QCOMPARE(Form2->MainMenu2->actions().value(0)->text(), "<- &Vissza"); // Alt+V
}

// Follows one edit from the command to the file, with a change of the phone number, by which cards
// are sorted. Card "d" at index 3 becomes "aa", belongs between "a" and "b", and so moves to index
// 1 with the selection following it.
void TestRecordWindow::roadOfOneEdit()
{
    PutDataFile("a,1,1,1,1,1\r\nb,2,2,2,2,2\r\nc,3,3,3,3,3\r\nd,4,4,4,4,4\r\ne,5,5,5,5,5\r\n");
    StartProgram();
    Form1->SelectEntry(3);
    InRecordWindow(Form1->mnuEdit, [] {
        QCOMPARE(Form2->Tag, int(TForm2::EditMode));
        QVERIFY(Form2->SG1->Editable());
        QCOMPARE(Form2->SG1->SelectedCellColor(), QColor(255, 0, 0));
        QVERIFY(Form2->btnSave->isVisible());
        QVERIFY(!Form2->btnEdit->isVisible());
        QCOMPARE(Values(), (QStringList{"4", "d", "4", "4", "4", "4"}));
        TypeInto(1, "aa");
        // The first value was finished by moving on to this one, but this editor is still open.
        // Save has to take its text too, or "sim 9" would be missing at the end of the line in the
        // file.
        TypeInto(0, "sim 9"); // still being edited when Save is pressed
        Form2->btnSave->click();
    });
    QVERIFY(!m_stayedOpen);
    QCOMPARE(ListEntries(), (QStringList{"a", "aa", "b", "c", "e"}));
    QCOMPARE(Form1->SelectedIndex(), 1);
    QCOMPARE(RecordList->Get(1), QByteArray("aa,4,4,4,4,sim 9"));
    QCOMPARE(DataFileBytes(), QByteArray("a,1,1,1,1,1\r\naa,4,4,4,4,sim 9\r\nb,2,2,2,2,2\r\n"
                                         "c,3,3,3,3,3\r\ne,5,5,5,5,5\r\n"));
    // The window object is reused for the next command, so it must not stay in edit mode after a
    // save.
    QCOMPARE(Form2->Tag, int(TForm2::ViewMode));
}

// Viewing turns into editing within the same open window, so mode, colour and buttons are checked
// before and after the click. Row 2 is PIN1, the second field of the line: "x,1,2,3,4,5" becomes
// "x,1111,2,3,4,5".
void TestRecordWindow::viewThenEditThenSave()
{
    PutDataFile("x,1,2,3,4,5\r\n");
    StartProgram();
    InRecordWindow(Form1->mnuRecord, [] {
        QCOMPARE(Form2->Tag, int(TForm2::ViewMode));
        QVERIFY(!Form2->SG1->Editable());
        QCOMPARE(Form2->SG1->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(Form2->SG1->SelectedCellColor(),
                 QApplication::palette().color(QPalette::Highlight));
        QVERIFY(Form2->btnEdit->isVisible());
        QVERIFY(!Form2->btnSave->isVisible());
        Form2->btnEdit->click();
        QCOMPARE(Form2->Tag, int(TForm2::EditMode));
        QVERIFY(Form2->SG1->Editable());
        QCOMPARE(Form2->SG1->SelectedCellColor(), QColor(255, 0, 0));
        QVERIFY(Form2->btnSave->isVisible());
        QVERIFY(!Form2->btnEdit->isVisible());
        TypeInto(2, "1111");
        Form2->btnSave->click();
    });
    QCOMPARE(DataFileBytes(), QByteArray("x,1111,2,3,4,5\r\n"));
    QCOMPARE(ListEntries(), QStringList{"x"});
}

// Sorting ignores case: "B" goes between "a" and "c", while by byte value the capital would come
// before both. The new card is written with all six fields, empty ones included, and the short
// lines "a,1" and "c,3" stay as they were read.
void TestRecordWindow::newCardTakesItsSortedPosition()
{
    PutDataFile("a,1\r\nc,3\r\n");
    StartProgram();
    InRecordWindow(Form1->mnuNew, [] {
        QCOMPARE(Values(), QStringList(6, QString()));
        QVERIFY(Form2->SG1->Editable());
        QCOMPARE(Form2->SG1->SelectedCellColor(), QColor(255, 0, 0));
        QVERIFY(Form2->btnSave->isVisible());
        TypeInto(1, "B");
        TypeInto(2, "1234");
        TypeInto(0, "89");
        Form2->btnSave->click();
    });
    QCOMPARE(ListEntries(), (QStringList{"a", "B", "c"}));
    QCOMPARE(Form1->SelectedIndex(), 1);
    QCOMPARE(DataFileBytes(), QByteArray("a,1\r\nB,1234,,,,89\r\nc,3\r\n"));
}

void TestRecordWindow::newCardIntoEmptyRegisterCreatesOwnerOnlyFile()
{
    StartProgram();
    InRecordWindow(Form1->mnuNew, [] {
        TypeInto(1, "+36 30 123 4567");
        Form2->btnSave->click();
    });
    QCOMPARE(DataFileBytes(), QByteArray("+36 30 123 4567,,,,,\r\n"));
    // The comparison is exact, so a single permission for the group or for others fails it. Qt
    // reports the rights of the current user separately from those of the owner, which is why both
    // pairs are expected for a file with mode 0600.
    QCOMPARE(QFile::permissions(TestDataFile()), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ReadUser |
                                                     QFileDevice::WriteUser);
    QCOMPARE(Form1->SelectedIndex(), 0);
}

// The values typed in row order form the line "KISS,1,2,3,4,5", which differs from a stored card
// only in case and so counts as the same card. The refusal is silent: the window stays open, no
// message comes, and the selection stays on the card at index 1.
void TestRecordWindow::newCardEqualToStoredOneIsNotSaved()
{
    const QByteArray file("kiss,1,2,3,4,5\r\nnagy,1\r\n");
    PutDataFile(file);
    StartProgram();
    Form1->SelectEntry(1);
    InRecordWindow(Form1->mnuNew, [] {
        for (int row = 0; row < 6; ++row)
            TypeInto(row, QStringList{"5", "KISS", "1", "2", "3", "4"}[row]);
        Form2->btnSave->click();
        QVERIFY(Form2->isVisible());
    });
    QVERIFY(m_stayedOpen);
    QCOMPARE(m_messages, QStringList());
    QCOMPARE(DataFileBytes(), file);
    QCOMPARE(ListEntries(), (QStringList{"kiss", "nagy"}));
    QCOMPARE(Form1->SelectedIndex(), 1);
}

// Card "a" is edited to "C,3,,,,", equal to the stored "c,3,,,," when case is ignored. The edited
// card disappears and the stored one keeps its spelling, so three cards become two and the
// selection moves to "c", now at index 1.
void TestRecordWindow::editEqualToAnotherCardMerges()
{
    PutDataFile("a,1,,,,\r\nb,2,,,,\r\nc,3,,,,\r\n");
    StartProgram();
    Form1->SelectEntry(0);
    InRecordWindow(Form1->mnuEdit, [] {
        TypeInto(1, "C");
        TypeInto(2, "3");
        Form2->btnSave->click();
    });
    QVERIFY(!m_stayedOpen);
    QCOMPARE(ListEntries(), (QStringList{"b", "c"}));
    QCOMPARE(Form1->SelectedIndex(), 1);
    QCOMPARE(DataFileBytes(), QByteArray("b,2,,,,\r\nc,3,,,,\r\n"));
}

void TestRecordWindow::savingUnchangedRewritesSameFile()
{
    PutDataFile("b,2,,,,\nA,1,,,,\n"); // unsorted, LF only
    StartProgram();
    // Index 1 is "b", because the cards are sorted on loading although the file had it first.
    // Saving without a change still writes the file, now in sorted order and with CRLF line ends.
    Form1->SelectEntry(1);
    InRecordWindow(Form1->mnuEdit, [] { Form2->btnSave->click(); });
    QCOMPARE(DataFileBytes(), QByteArray("A,1,,,,\r\nb,2,,,,\r\n"));
    QCOMPARE(ListEntries(), (QStringList{"A", "b"}));
    QCOMPARE(Form1->SelectedIndex(), 1);
}

// An empty phone number is allowed. The card becomes a line of five commas, sorts before every
// other text and is selected at index 0. The card "a", read without commas, is written back
// without them.
void TestRecordWindow::allValuesEmpty()
{
    PutDataFile("a\r\n");
    StartProgram();
    InRecordWindow(Form1->mnuNew, [] { Form2->btnSave->click(); });
    QCOMPARE(ListEntries(), (QStringList{"", "a"}));
    QCOMPARE(Form1->SelectedIndex(), 0);
    QCOMPARE(DataFileBytes(), QByteArray(",,,,,\r\na\r\n"));
}

void TestRecordWindow::backDropsTypedValues()
{
    const QByteArray file("a,1,2,3,4,5\r\n");
    PutDataFile(file);
    StartProgram();
    InRecordWindow(Form1->mnuEdit, [] {
        TypeInto(1, "changed");
        Form2->mnuBack->trigger();
    });
    QVERIFY(!m_stayedOpen);
    QCOMPARE(RecordList->Get(0), QByteArray("a,1,2,3,4,5"));
    QCOMPARE(DataFileBytes(), file);
    QStringList values;
    // Opening the card again shows that the window takes its values from the store and keeps
    // nothing of the dropped text.
    InRecordWindow(Form1->mnuRecord, [&] { values = Values(); });
    QCOMPARE(values, (QStringList{"5", "a", "1", "2", "3", "4"}));
}

void TestRecordWindow::labelColumnIsNeverEditedOrCurrent()
{
    PutDataFile("a,1\r\n");
    StartProgram();
    for (QAction *command : {Form1->mnuRecord, Form1->mnuEdit, Form1->mnuNew}) {
        InRecordWindow(command, [] {
            for (int row = 0; row < 6; ++row) {
                QVERIFY(!(Form2->SG1->item(row, 0)->flags() & Qt::ItemIsEditable));
                // Asks for the label cell on purpose. The grid must answer with the value cell of
                // the same row, not refuse the move or stay in the old row.
                Form2->SG1->setCurrentCell(row, 0);
                QCOMPARE(Form2->SG1->currentColumn(), 1);
                QCOMPARE(Form2->SG1->currentRow(), row);
            }
            // A double click normally opens an editor on the cell that was hit. In edit mode an
            // editor may open, but only in the value column; the label text must stay the same in
            // every mode.
            QTest::mouseDClick(Form2->SG1->viewport(), Qt::LeftButton, {},
                               Form2->SG1->visualItemRect(Form2->SG1->item(2, 0)).center());
            QVERIFY(!Form2->SG1->findChild<QLineEdit *>() ||
                    !Form2->SG1->findChild<QLineEdit *>()->isVisible() ||
                    Form2->SG1->currentColumn() == 1);
            QCOMPARE(Form2->SG1->Cell(0, 2), "PIN1:");
        });
    }
}

void TestRecordWindow::currentValueIsDrawnInTheModesColour_data()
{
    QTest::addColumn<bool>("editing");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("currentRow"); // the phone number's row is current first
    const struct
    {
        const char *action;
        int row;
    } actions[] = {{"Left", 1},
                   {"Home", 1},
                   {"Ctrl+Home", 0},
                   {"Ctrl+End", 5},
                   {"click on the own label", 1},
                   {"click on the label PIN1:", 2},
                   {"double click on the label PUK1:", 4}};
    // Seven actions in two modes give fourteen rows. The two rows added below run in view mode
    // only, which makes sixteen.
    for (const bool editing : {false, true})
        for (const auto &action : actions)
            QTest::addRow("%s, %s", editing ? "Szerkeszt" : "Rekord", action.action)
                << editing << QString::fromLatin1(action.action) << action.row;
    // In edit mode these start editing the value, as they should.
    QTest::newRow("Rekord, Ctrl+click on the current value")
        << false << "Ctrl+click on the current value" << 1;
    QTest::newRow("Rekord, Ctrl+Space") << false << "Ctrl+Space" << 1;
}

// Whatever key or click lands on the label column, a value cell stays
// current, selected and drawn in the mode's colour, the only one so drawn.
void TestRecordWindow::currentValueIsDrawnInTheModesColour()
{
    QFETCH(bool, editing);
    QFETCH(QString, action);
    QFETCH(int, currentRow);
    PutDataFile("b,1111,2222,3333,4444,5555\r\n");
    StartProgram();
    InRecordWindow(editing ? Form1->mnuEdit : Form1->mnuRecord, [&] {
        StringGrid *grid = Form2->SG1;
        // Keys are only meaningful once the grid has the focus, and focus can arrive some time
        // after the window is shown, so this waits for it.
        QTRY_COMPARE(QApplication::focusWidget(), grid);
        const auto cellCentre = [grid](int row, int column) {
            return grid->visualItemRect(grid->item(row, column)).center();
        };
        if (action == "Left")
            QTest::keyClick(grid, Qt::Key_Left);
        else if (action == "Home")
            QTest::keyClick(grid, Qt::Key_Home);
        else if (action == "Ctrl+Home")
            QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
        else if (action == "Ctrl+End")
            QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier);
        else if (action == "click on the own label")
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cellCentre(1, 0));
        else if (action == "click on the label PIN1:")
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cellCentre(2, 0));
        else if (action == "double click on the label PUK1:")
            QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cellCentre(4, 0));
        else if (action == "Ctrl+click on the current value")
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              cellCentre(1, 1));
        else if (action == "Ctrl+Space")
            QTest::keyClick(grid, Qt::Key_Space, Qt::ControlModifier);
        else
            QFAIL(qPrintable("unknown action " + action));
        QCOMPARE(grid->currentColumn(), TForm2::ValueColumn);
        QCOMPARE(grid->currentRow(), currentRow);
        // Holds in edit mode too: none of these actions may open an editor, not even the double
        // click on a label.
        QVERIFY(!OpenEditor());

        // What a screen reader is told, and what is painted.
        QAccessibleInterface *table = QAccessible::queryAccessibleInterface(grid);
        QVERIFY(table && table->tableInterface());
        const QColor modeColour =
            editing ? QColor(255, 0, 0) : QApplication::palette().color(QPalette::Highlight);
        const QImage shown = grid->viewport()->grab().toImage();
        for (int row = 0; row < TForm2::RowCount; ++row) {
            const QAccessible::State state =
                table->tableInterface()->cellAt(row, TForm2::ValueColumn)->state();
            QCOMPARE(bool(state.selected), row == currentRow);
            // Beside the value's text, right of its middle: the cell's fill.
            const QRect cell = grid->visualItemRect(grid->item(row, TForm2::ValueColumn));
            // Cell rectangles are in logical pixels, the grabbed image in device pixels, so the
            // point is multiplied by the ratio below. At a ratio of 2 the point (100, 10) is read
            // at (200, 20).
            const QPoint fill(cell.right() - 4, cell.center().y());
            const QColor painted = shown.pixelColor(fill * shown.devicePixelRatio());
            // Comparing two truth values checks both directions at once: the current row must have
            // the mode's colour, and each other row must not have it.
            QVERIFY2((painted == modeColour) == (row == currentRow),
                     qPrintable(QString("row %1 painted %2").arg(row).arg(painted.name())));
        }

        // Typing replaces the marked value, the one the user sees.
        if (editing) {
            // The key goes to the grid, not to an editor: typing itself has to open the editor and
            // replace the value, so that "7" alone is left. Return then ends the edit, and the
            // wait allows for an editor that closes a moment later.
            QTest::keyClicks(grid, "7");
            QVERIFY(OpenEditor());
            QTest::keyClick(OpenEditor(), Qt::Key_Return);
            QTRY_VERIFY(!OpenEditor());
            QCOMPARE(Form2->Value(currentRow), "7");
        }
    });
}

// Comma and line break separate fields and cards in the file, and nothing in it escapes them, so a
// value containing one would be read back as something else. The third column is the field's name
// as the message gives it, without the label's colon.
void TestRecordWindow::valueWithCommaOrLineBreakIsRefused_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("field");
    // clang-format off
    QTest::newRow("comma in PIN1")         << 2 << "12,34"  << "PIN1";
    QTest::newRow("comma in phone number") << 1 << "a,b"    << "Telefonszám";
    QTest::newRow("LF in SIM number")      << 0 << "89\n36" << "SIM szám";
    QTest::newRow("CR in PUK2")            << 5 << "1\r2"   << "PUK2";
    // clang-format on
}

void TestRecordWindow::valueWithCommaOrLineBreakIsRefused()
{
    QFETCH(int, row);
    QFETCH(QString, value);
    QFETCH(QString, field);
    const QByteArray file("a,1,2,3,4,5\r\n");
    PutDataFile(file);
    StartProgram();
    for (QAction *command : {Form1->mnuEdit, Form1->mnuNew}) {
        // Both rounds of the loop collect into the same list, and each must give exactly one
        // message.
        m_messages.clear();
        InRecordWindow(command, [&] {
            // Set directly, because a line break can't be typed into a line editor.
            Form2->SetValue(row, value);
            Form2->btnSave->setFocus(); // reached with Tab, or clicked
            Form2->btnSave->click();
            QVERIFY(Form2->isVisible());
            QCOMPARE(Form2->Value(row), value);
            // Asks for the window's own focus widget, not the application's, so the answer does
            // not depend on whether the window is active. The focus was put on the button before,
            // so finding it on the grid proves that the refusal moved it.
            QCOMPARE(Form2->focusWidget(), Form2->SG1); // back at the values
        });
        QVERIFY(m_stayedOpen);
        QCOMPARE(m_messages,
                 QStringList{"A " + field + " mező nem tartalmazhat vesszőt vagy sortörést."});
        QCOMPARE(DataFileBytes(), file);
        QCOMPARE(ListEntries(), QStringList{"a"});
        QCOMPARE(RecordList->Get(0), QByteArray("a,1,2,3,4,5"));
    }
}

void TestRecordWindow::failedWriteChangesNothingAndSaveRetries()
{
    // A directory where the data file should be: start-up sees no file, and
    // the save cannot put the file in place.
    QVERIFY(QDir().mkpath(TestDataFile()));
    StartProgram();
    InRecordWindow(Form1->mnuNew, [] {
        TypeInto(1, "kept");
        Form2->btnSave->click();
    });
    QVERIFY(m_stayedOpen);
    QCOMPARE(m_messages.size(), 1);
    // Either text is accepted, as the test does not fix which step of the save runs into the
    // directory.
    QVERIFY2(m_messages[0].startsWith("Unable to create file \"" + TestDataFile() + "\".") ||
                 m_messages[0].startsWith("Stream write error."),
             qPrintable(m_messages[0]));
    QCOMPARE(ListEntries(), QStringList());
    QCOMPARE(RecordList->Count(), 0);

    // An edit whose write fails keeps store, list, selection and mode; once
    // the obstacle is gone, Save again saves the edit in place.
    QVERIFY(QDir(TestDataFile()).removeRecursively());
    // The second part needs cards in the store, so the program is started again with a readable
    // file. Only after that is the file exchanged for a directory, which makes the save fail while
    // the loaded cards are still in memory.
    EndProgram();
    PutDataFile("a,1\r\nb,2\r\nc,3\r\n");
    StartProgram();
    QFile::remove(TestDataFile());
    QVERIFY(QDir().mkpath(TestDataFile()));
    Form1->SelectEntry(1);
    m_messages.clear();
    InRecordWindow(Form1->mnuEdit, [] {
        TypeInto(1, "z");
        Form2->btnSave->click();
        QVERIFY(Form2->isVisible());
        QCOMPARE(Form2->Tag, int(TForm2::EditMode));
        QVERIFY(Form2->btnSave->isVisible());
        QCOMPARE(Form2->Value(1), "z");
        QCOMPARE(ListEntries(), (QStringList{"a", "b", "c"}));
        QCOMPARE(Form1->SelectedIndex(), 1);
        // Takes the obstacle away while the window is still open, so the second click saves the
        // very edit that failed, without typing it again.
        QVERIFY(QDir(TestDataFile()).removeRecursively());
        Form2->btnSave->click();
    });
    // The only message is that of the first attempt; the retry reports nothing.
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(!m_stayedOpen);
    QCOMPARE(ListEntries(), (QStringList{"a", "c", "z"}));
    QCOMPARE(Form1->SelectedIndex(), 2);
    // There was no file at all at the second save, yet "a" and "c" are written from the store and
    // not lost. The edited card now sorts last, at index 2, and has all six fields, while the
    // other two keep their short lines.
    QCOMPARE(DataFileBytes(), QByteArray("a,1\r\nc,3\r\nz,2,,,,\r\n"));
}

void TestRecordWindow::failedWriteOnFullDiskKeepsTheFile()
{
    QByteArray file;
    // The lines are 41 to 44 bytes long, so the file has 86,890 bytes. That is far more than the
    // limit of 4096 set below, so writing the cards again can't succeed.
    for (int i = 0; i < 2000; ++i)
        file += "card " + QByteArray::number(i) + ",1234,5678,12345678,87654321,8936\r\n";
    PutDataFile(file);
    StartProgram();
    InRecordWindow(Form1->mnuNew, [&] {
        TypeInto(1, "new card");
        // Set only after the typing and limited to this scenario, so it is in force for the save
        // and not for the program's start or the later checks.
        const FileSizeLimit limit(4096);
        Form2->btnSave->click();
    });
    QCOMPARE(m_messages, QStringList{ErrorDialogText("Stream write error")});
    QVERIFY(m_stayedOpen);
    QCOMPARE(DataFileBytes(), file);
    QCOMPARE(RecordList->Count(), 2000);
    // Hidden files are listed as well, so a half-written copy left beside the data file under a
    // name that starts the same way would be found.
    QCOMPARE(QDir(QFileInfo(TestDataFile()).path())
                 .entryList({"chipnote.txt*"}, QDir::Files | QDir::Hidden),
             QStringList{"chipnote.txt"});
}

void TestRecordWindow::failedSaveThenSaveAgain_data()
{
    QTest::addColumn<SyscallFault>("fault");
    QTest::addColumn<bool>("savedAnyway"); // the failing step comes after the rename
    QTest::addColumn<bool>("backFirst");   // Vissza and open the card again, or Ment again
    const struct
    {
        const char *name;
        SyscallFault fault;
    } steps[] = {{"reading the file to merge", SyscallFault::Read},
                 {"creating the copy", SyscallFault::CreateCopy},
                 {"a write", SyscallFault::Write},
                 {"fdatasync", SyscallFault::Fdatasync},
                 {"close", SyscallFault::Close},
                 {"rename", SyscallFault::Rename},
                 {"directory sync", SyscallFault::SyncDirectory}};
    // Seven steps and two ways to go on give fourteen rows. The directory sync is the one step
    // after the rename, when the new file is already in place, so it is the only one marked as
    // saved anyway.
    for (const auto &step : steps) {
        for (const bool backFirst : {false, true}) {
            QTest::addRow("%s, then %s", step.name, backFirst ? "Vissza and open" : "Ment")
                << step.fault << (step.fault == SyscallFault::SyncDirectory) << backFirst;
        }
    }
}

// Edit "b" to "bb" while another program adds "e"; one step of the save
// fails. Whatever the user then does, the list, the store and the file
// agree, and every card is there once.
void TestRecordWindow::failedSaveThenSaveAgain()
{
    QFETCH(SyscallFault, fault);
    QFETCH(bool, savedAnyway);
    QFETCH(bool, backFirst);
    const QByteArray cards("a,1,1,1,1,1\r\nb,2,2,2,2,2\r\nc,3,3,3,3,3\r\nd,4,4,4,4,4\r\n");
    PutDataFile(cards);
    StartProgram();
    Form1->SelectEntry(1);
    // Takes the fault back on every way out of the test, also when a check fails before the fault
    // has fired; otherwise it could hit a file operation of a later test.
    auto cleanup = qScopeGuard([] { DisarmSyscallFault(); });
    InRecordWindow(Form1->mnuEdit, [&] {
        const QString other = TestDataFile() + ".other";
        WriteFixture(other, cards + "e,5,5,5,5,5\r\n");
        // A rename swaps in a complete new file in one step, as a program that saves through a
        // copy does. The store still holds the four old cards, so "e" is known only from the file.
        QCOMPARE(std::rename(QFile::encodeName(other), QFile::encodeName(TestDataFile())), 0);
        TypeInto(1, "bb");
        // Armed only after the fixture is written and the value typed, so that it meets the calls
        // made by Save and not those of the test's own preparation.
        ArmSyscallFault(fault, EIO);
        Form2->btnSave->click();
        // Without this check a row would also pass if the save never reached the step it is meant
        // to test.
        QVERIFY(SyscallFaultFired());
        QVERIFY(Form2->isVisible());
        QCOMPARE(Form2->Tag, int(TForm2::EditMode));
        // The selection names the card that Ment now replaces.
        QCOMPARE(ListEntries().value(Form1->SelectedIndex()), savedAnyway ? "bb" : "b");
        // If Save is not clicked again, the window is still open here and InRecordWindow closes it
        // with Back, which is the other way to go on.
        if (!backFirst)
            Form2->btnSave->click();
    });
    QCOMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages[0].contains(savedAnyway ? "is saved" : ""), qPrintable(m_messages[0]));
    if (backFirst) {
        InRecordWindow(Form1->mnuEdit, [&] {
            // A failure before the rename left the old card, so "bb" has to be typed anew. After
            // the rename the card is already stored as "bb", and saving it once more must not add
            // a second one.
            QCOMPARE(Form2->Value(1), savedAnyway ? "bb" : "b");
            TypeInto(1, "bb");
            Form2->btnSave->click();
        });
    }
    QVERIFY(!m_stayedOpen);
    // Five cards in every row of the table: "e" came in from the file by merging, and "bb" stands
    // once in the place of "b", whichever step failed and however often Save was clicked.
    QCOMPARE(ListEntries(), (QStringList{"a", "bb", "c", "d", "e"}));
    QCOMPARE(DataFileBytes(), QByteArray("a,1,1,1,1,1\r\nbb,2,2,2,2,2\r\nc,3,3,3,3,3\r\n"
                                         "d,4,4,4,4,4\r\ne,5,5,5,5,5\r\n"));
    QCOMPARE(RecordList->Count(), 5);
    QCOMPARE(Form1->SelectedIndex(), 1);
}

void TestRecordWindow::unreadFileIsNeverReplaced()
{
    // On Linux this link can be opened, but a read from its start fails because nothing is mapped
    // at address zero. That gives a file which exists and can't be read, even for a user whom
    // permissions would not stop.
    QVERIFY(QFile::link("/proc/self/mem", TestDataFile()));
    {
        // Start-up itself shows a message box here, outside InRecordWindow, so it needs its own
        // watcher. The block ends that watcher before InRecordWindow creates another.
        ModalWatcher answerOk(AnswerMessageBox(QMessageBox::Ok));
        StartProgram();
        QCOMPARE(answerOk.shown, QStringList{"QMessageBox"});
    }
    QVERIFY(RecordList->LoadFailed());
    InRecordWindow(Form1->mnuNew, [] {
        TypeInto(1, "would overwrite");
        Form2->btnSave->click();
    });
    QVERIFY(m_stayedOpen);
    QCOMPARE(m_messages, QStringList{ErrorDialogText(
                             "Unable to save: the data file \"" + TestDataFile() +
                             "\" could not be read at start-up and is left unchanged")});
    // The link is still there, so the save did not put a new file in its place. A program that
    // took the failed read for an empty register would have replaced all cards by the one just
    // typed.
    QCOMPARE(QFileInfo(TestDataFile()).symLinkTarget(), "/proc/self/mem");
    QCOMPARE(RecordList->Count(), 0);
    QCOMPARE(ListEntries(), QStringList());
}

void TestRecordWindow::editSurvivesLosingActivation()
{
    PutDataFile("a,1\r\nb,2\r\n");
    StartProgram();
    Form1->SelectEntry(0);
    QWidget other;
    InRecordWindow(Form1->mnuEdit, [&] {
        TypeInto(1, "aa");
        other.show();
        QApplication::setActiveWindow(&other);
        // Sent directly, so that the window handles the change of activation whatever the platform
        // delivers by itself. The edit must survive it: still in edit mode, with the open editor's
        // "aa" reaching the file.
        QEvent deactivate(QEvent::ActivationChange);
        QApplication::sendEvent(Form2, &deactivate);
        QCOMPARE(Form2->Tag, int(TForm2::EditMode));
        QApplication::setActiveWindow(Form2);
        Form2->btnSave->click();
    });
    QCOMPARE(ListEntries(), (QStringList{"aa", "b"}));
    QCOMPARE(DataFileBytes(), QByteArray("aa,1,,,,\r\nb,2\r\n"));
}

void TestRecordWindow::saveMergesCardsAnotherRunWrote()
{
    PutDataFile("P,1,1,1,1,1\r\nQ,2,2,2,2,2\r\n");
    StartProgram();
    // Another running copy adds X and deletes Q meanwhile.
    PutDataFile("P,1,1,1,1,1\r\nX,3,3,3,3,3\r\n");
    Form1->SelectEntry(0);
    InRecordWindow(Form1->mnuNew, [] {
        for (int row = 0; row < 6; ++row)
            TypeInto(row, QStringList{"4", "Y", "4", "4", "4", "4"}[row]);
        Form2->btnSave->click();
    });
    QVERIFY(!m_stayedOpen);
    // The store still had P and Q when the window opened. Saving takes X from the file, does not
    // bring back Q, which the other copy deleted, and adds Y, so three cards are left and the new
    // one is at index 2.
    QCOMPARE(DataFileBytes(), QByteArray("P,1,1,1,1,1\r\nX,3,3,3,3,3\r\nY,4,4,4,4,4\r\n"));
    QCOMPARE(ListEntries(), (QStringList{"P", "X", "Y"}));
    QCOMPARE(RecordList->Count(), 3);
    QCOMPARE(RecordList->Get(1), QByteArray("X,3,3,3,3,3"));
    QCOMPARE(Form1->SelectedIndex(), 2);
}

void TestRecordWindow::sizeLimitGivesAMessageNotASignal()
{
    // The program itself ignores SIGXFSZ, so a write past the limit fails
    // with "Stream write error" (failedWriteOnFullDiskKeepsTheFile).
    struct sigaction action;
    // With a null second argument sigaction only reads the current setting. By default this signal
    // ends the process, so the check matters for every write past a limit. StartProgram is not
    // called in this test, so the setting has to be in place without it.
    QCOMPARE(sigaction(SIGXFSZ, nullptr, &action), 0);
    QVERIFY(action.sa_handler == SIG_IGN);
}

void TestRecordWindow::copiedCodesAreSecretAndCleared()
{
    PutDataFile("a,1234,,,,\r\n");
    StartProgram();
    // The delay is short so that the test can see the clearing: the wait below allows up to 5 s
    // for it, and the later pause of 400 ms is longer than the delay.
    const SecretClipboard secrets(200);
    QClipboard *clipboard = QGuiApplication::clipboard();
    InRecordWindow(Form1->mnuRecord, [&] {
        Form2->SG1->setCurrentCell(2, TForm2::ValueColumn);
        QTest::keySequence(Form2->SG1, QKeySequence::Copy);
    });
    QCOMPARE(clipboard->text(), "1234");
    QCOMPARE(clipboard->mimeData()->data(SecretClipboard::HintFormat), QByteArray("secret"));
    QCOMPARE(clipboard->mimeData()->data(SecretClipboard::HiddenFormat), QByteArray("1"));
    // The hint comes first: a compositor keeping the first format keeps no code.
    QCOMPARE(clipboard->mimeData()->formats().first(), SecretClipboard::HintFormat);
    QTRY_COMPARE_WITH_TIMEOUT(clipboard->text(), QString(), 5000);

    // Copied from a cell editor, then something else copied: that stays.
    InRecordWindow(Form1->mnuEdit, [&] {
        TypeInto(1, "9876");
        QLineEdit *editor = Form2->SG1->findChild<QLineEdit *>();
        // The copy here goes through the line editor and not through the grid's own copy command,
        // so the marking as secret has to work on both ways.
        editor->selectAll();
        QTest::keySequence(editor, QKeySequence::Copy);
    });
    QCOMPARE(clipboard->text(), "9876");
    QCOMPARE(clipboard->mimeData()->data(SecretClipboard::HintFormat), QByteArray("secret"));
    // The clipboard takes ownership of the object passed to setMimeData, so the test does not
    // delete it.
    auto *other = new OtherProgramsData;
    other->setText("not ours");
    clipboard->setMimeData(other);
    QTest::qWait(400);
    QCOMPARE(clipboard->text(), "not ours");
}

// Qt answers with an empty plain QMimeData when nothing is offered (Wayland
// without the focus); announcing it again and again never makes the program
// offer anything, before or after its own copy was cleared.
void TestRecordWindow::onlyOurOwnCopyIsMarkedOrCleared()
{
    PutDataFile("a,1234,,,,\r\n");
    StartProgram();
    const SecretClipboard secrets(200);
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The clipboard must still hold the very same object after the wait. Comparing the pointer
    // shows that the program put nothing in its place, not even another empty object, which a
    // comparison of the text would miss.
    const auto announceNothingOffered = [clipboard] {
        auto *placeholder = new QMimeData;
        clipboard->setMimeData(placeholder);
        QTest::qWait(100);
        QCOMPARE(clipboard->mimeData(), placeholder);
        QVERIFY(clipboard->mimeData()->formats().isEmpty());
        QVERIFY(!SecretClipboard::HoldsOurCopy());
    };
    announceNothingOffered();
    InRecordWindow(Form1->mnuRecord, [&] {
        Form2->SG1->setCurrentCell(2, TForm2::ValueColumn);
        QTest::keySequence(Form2->SG1, QKeySequence::Copy);
    });
    QVERIFY(SecretClipboard::HoldsOurCopy());
    // After the program's own copy is cleared, the clipboard must no longer count as holding it.
    // The second announcement then shows that the clearing left nothing behind that would react to
    // an empty clipboard.
    QTRY_VERIFY_WITH_TIMEOUT(!SecretClipboard::HoldsOurCopy(), 5000);
    announceNothingOffered();

    // Another program's data, announced again while ours is timed: kept.
    InRecordWindow(Form1->mnuRecord, [&] {
        Form2->SG1->setCurrentCell(2, TForm2::ValueColumn);
        QTest::keySequence(Form2->SG1, QKeySequence::Copy);
    });
    auto *other = new OtherProgramsData;
    other->setText("not ours");
    clipboard->setMimeData(other);
    QTest::qWait(400);
    // The same object without the hint format: the other program's data was neither cleared when
    // the delay ran out nor marked as secret.
    QCOMPARE(clipboard->mimeData(), other);
    QVERIFY(!other->hasFormat(SecretClipboard::HintFormat));
}

void TestRecordWindow::cutAndMenuCopyAreSecretToo()
{
    PutDataFile("a,1234,5678,,,\r\n");
    StartProgram();
    const SecretClipboard secrets(200);
    QClipboard *clipboard = QGuiApplication::clipboard();
    InRecordWindow(Form1->mnuEdit, [&] {
        // Cut from inside the value, then undone: the cell has it back.
        QLineEdit *editor = EditWithF2(2);
        QVERIFY(editor);
        // Selects two characters from position 1, the "23" of "1234". The cut leaves "14" in the
        // cell at once, and undo must bring all four digits back into the cell, not just into the
        // editor.
        editor->setSelection(1, 2);
        QTest::keySequence(editor, QKeySequence::Cut);
        QCOMPARE(clipboard->text(), "23");
        QCOMPARE(clipboard->mimeData()->data(SecretClipboard::HintFormat), QByteArray("secret"));
        QCOMPARE(Form2->Value(2), "14");
        QTest::keySequence(editor, QKeySequence::Undo);
        QCOMPARE(Form2->Value(2), "1234");

        // "Copy" of the editor's own context menu.
        editor = EditWithF2(3);
        editor->selectAll();
        // The menu is opened with an event as from the keyboard, so no mouse position is needed.
        // It then shows up as the active popup, where its actions can be searched.
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(2, 2),
                                    editor->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(editor, &menuEvent);
        QMenu *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QAction *copy = nullptr;
        // Matched by its beginning because the entry's text can be followed by its shortcut, and
        // through the line editor's own translation because the program may run in another
        // language.
        for (QAction *action : menu->actions())
            if (action->text().startsWith(QLineEdit::tr("&Copy")))
                copy = action;
        QVERIFY(copy);
        copy->trigger();
        menu->close();
        QCOMPARE(clipboard->text(), "5678");
        QCOMPARE(clipboard->mimeData()->data(SecretClipboard::HintFormat), QByteArray("secret"));
    });
    // The record window is closed by now, and the secret must still be cleared.
    QTRY_COMPARE_WITH_TIMEOUT(clipboard->text(), QString(), 5000);
}

void TestRecordWindow::tabReachesTheButtons()
{
    PutDataFile("a,1\r\n");
    StartProgram();
    for (QAction *command : {Form1->mnuRecord, Form1->mnuEdit}) {
        InRecordWindow(command, [] {
            // Which button Tab should reach depends on the mode: Edit while viewing, Save while
            // editing.
            QPushButton *visible = Form2->btnSave->isVisible() ? Form2->btnSave : Form2->btnEdit;
            QTRY_COMPARE(QApplication::focusWidget(), Form2->SG1);
            // One Tab has to leave the grid. A table's usual behaviour is to go to the next cell,
            // which would make a keyboard user pass through the cells before the button.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), visible);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QCOMPARE(QApplication::focusWidget(), Form2->SG1);
        });
    }
}

void TestRecordWindow::escapeBringsBackTheCellsText()
{
    PutDataFile("a,1234\r\n");
    StartProgram();
    InRecordWindow(Form1->mnuEdit, [] {
        TypeInto(2, "9999");
        QCOMPARE(Form2->Value(2), "9999"); // written through while typing
        QTest::keyClick(OpenEditor(), Qt::Key_Escape);
        QCOMPARE(Form2->Value(2), "1234");
        QVERIFY(Form2->isVisible()); // Escape closed the editor, not the window
        TypeInto(2, "5555");
        // Return keeps the typed text where Escape dropped it. The text is in the cell already
        // while typing, so Escape has to put the old one back actively.
        QTest::keyClick(OpenEditor(), Qt::Key_Return);
        QCOMPARE(Form2->Value(2), "5555");
        Form2->btnSave->click();
    });
    QCOMPARE(DataFileBytes(), QByteArray("a,5555,,,,\r\n"));
}

void TestRecordWindow::typingInsideAValueAndUndoing()
{
    // Qt prints a warning with this word when a view is asked to commit an editor that is not its
    // own. Writing the text through to the cell at each key must not cause it.
    QTest::failOnWarning(QRegularExpression("commitData"));
    PutDataFile("a,12345\r\n");
    StartProgram();
    InRecordWindow(Form1->mnuEdit, [] {
        QLineEdit *editor = EditWithF2(2);
        QVERIFY(editor);
        // Home and two steps right put the cursor after "12", and Delete removes the "3", which
        // leaves "1245". The "9" typed next makes "12945" with the cursor at position 3.
        for (Qt::Key key : {Qt::Key_Home, Qt::Key_Right, Qt::Key_Right, Qt::Key_Delete})
            QTest::keyClick(editor, key);
        QTest::keyClicks(editor, "9");
        QCOMPARE(editor->text(), "12945");
        QCOMPARE(editor->cursorPosition(), 3);
        QCOMPARE(Form2->Value(2), "12945"); // the cell follows the editor
        // The first undo takes back the "9", the second the deletion. Copying each change to the
        // cell must not reset the editor's text, since that would empty its undo history and move
        // the cursor.
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(editor->text(), "1245");
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(editor->text(), "12345");
        QCOMPARE(Form2->Value(2), "12345");
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); // redo
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(editor->text(), "12945");
        QCOMPARE(Form2->Value(2), "12945");
        Form2->btnSave->click(); // still editing
    });
    QCOMPARE(DataFileBytes(), QByteArray("a,12945,,,,\r\n"));
}

void TestRecordWindow::shrunkWindowKeepsGridAndButtonsWhole()
{
    StartProgram();
    InRecordWindow(Form1->mnuNew, [] {
        // Asks for far less than the contents need. The window has to stop at a size that still
        // holds the grid and the button.
        Form2->resize(40, 40);
        QApplication::processEvents();
        const QRect panel = Form2->Panel2->rect();
        for (QWidget *part :
             {static_cast<QWidget *>(Form2->SG1), static_cast<QWidget *>(Form2->btnSave)})
            QVERIFY2(panel.contains(part->geometry()), part->objectName().toLatin1());
        // The geometry check above would also pass if the panel were larger than the window. The
        // visible region leaves out what the window cuts off, so this shows that the button can
        // really be seen.
        QVERIFY(Form2->Panel2->visibleRegion().boundingRect().contains(Form2->btnSave->geometry()));
    });
}

void TestRecordWindow::focusedButtonsShowTheirFocus()
{
    PutDataFile("a,1\r\n");
    StartProgram();
    InRecordWindow(Form1->mnuRecord, [] {
        // The amber "Szerkeszt" in view mode, then the red "Ment".
        for (QPushButton *button : {Form2->btnEdit, Form2->btnSave}) {
            // Save is hidden while viewing, so the second round first clicks Edit to make it
            // visible.
            if (button == Form2->btnSave)
                Form2->btnEdit->click();
            QVERIFY(button->isVisible());
            // Puts the focus on the grid, so that the first picture shows the button without it.
            Form2->SG1->setFocus();
            QApplication::processEvents();
            const QImage plain = button->grab().toImage();
            button->setFocus();
            QApplication::processEvents();
            const QImage focused = button->grab().toImage();
            // Two pixels in from the left edge, halfway down: the fill when
            // unfocused, the focus border when focused.
            const QPoint probe(2, plain.height() / 2);
            const QColor before(plain.pixel(probe));
            const QColor after(focused.pixel(probe));
            QVERIFY2(ContrastRatio(before, after) >= 3.0,
                     qPrintable(button->text() + ": " + before.name() + " " + after.name()));
            QVERIFY(ContrastRatio(after, Qt::white) >= 3.0); // against the panel
        }
    });
}

// Three sizes and three faces, nine rows. An empty face leaves the grid's font alone.
void TestRecordWindow::everyLabelAndValueIsWhollyVisible_data()
{
    QTest::addColumn<int>("desktopPoints");
    QTest::addColumn<QString>("face"); // the grid's face, "" for its own
    for (int points : {9, 16, 20})
        for (const char *face : {"", "DejaVu Sans", "DejaVu Serif"})
            QTest::addRow("%d pt, %s", points, *face ? face : "Tahoma") << points << face;
}

void TestRecordWindow::everyLabelAndValueIsWhollyVisible()
{
    QFETCH(int, desktopPoints);
    QFETCH(QString, face);
    const QFont saved = QApplication::font();
    const auto restore = qScopeGuard([&saved] { QApplication::setFont(saved); });
    QFont desktop = saved;
    desktop.setPointSize(desktopPoints);
    // Set before StartProgram so that the windows are built with it. The guard puts the old font
    // back even if a check ends the test early.
    QApplication::setFont(desktop);
    // A 24-digit SIM number and ordinary codes.
    PutDataFile("+36 30 123 4567,1234,5678,12345678,87654321,893630000000000000012345\r\n");
    StartProgram();
    if (!face.isEmpty()) {
        QFont grid = Form2->SG1->font();
        grid.setFamily(face);
        Form2->SG1->setFont(grid);
    }
    InRecordWindow(Form1->mnuRecord, [] {
        QApplication::processEvents();
        // Run again by CTest at other scale factors (QT_SCALE_FACTOR).
        if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
            QCOMPARE(Form2->devicePixelRatio(), qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
        StringGrid *grid = Form2->SG1;
        const QFontMetrics metrics(grid->font());
        // Qt's styles leave the focus frame margin and one more pixel free on each side of a
        // cell's text. A text thus fits only if its width and twice this margin are within the
        // column.
        const int margin =
            grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1;
        int rows = 0;
        for (int row = 0; row < TForm2::RowCount; ++row) {
            rows += grid->rowHeight(row);
            for (int column : {0, 1}) {
                const QString text = grid->Cell(column, row);
                QVERIFY2(metrics.horizontalAdvance(text) + 2 * margin <= grid->columnWidth(column),
                         qPrintable(text));
            }
        }
        // The heights of the six rows together must fit the visible part of the grid, otherwise
        // the last value could be seen only by scrolling.
        QVERIFY2(rows <= grid->viewport()->height(),
                 qPrintable(QString("rows %1, grid %2").arg(rows).arg(grid->viewport()->height())));
        QVERIFY(grid->columnWidth(0) + grid->columnWidth(1) <= grid->viewport()->width());
        // The button below the grid, not over it, and inside the panel.
        QVERIFY(Form2->btnEdit->geometry().top() >= grid->geometry().bottom());
        QVERIFY(Form2->Panel2->rect().contains(Form2->btnEdit->geometry()));
    });
    // Ends the program while the larger font is still set; the guard restores the old one only
    // when the function is left, with no window open that would react to it.
    EndProgram();
}

void TestRecordWindow::labelsFitTheirColumn()
{
    StartProgram();
    const int margin =
        Form2->SG1->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, Form2->SG1) + 1;
    // What is left of the column for text. With a style margin of 2 the space on each side is 3,
    // and the designed 80 pixels leave 74.
    const int room = Form2->SG1->columnWidth(0) - 2 * margin;
    const QFontMetrics metrics(Form2->SG1->font());
    for (int row = 0; row < TForm2::RowCount; ++row) {
        const QString label = Form2->SG1->Cell(0, row);
        QVERIFY2(metrics.horizontalAdvance(label) <= room,
                 qPrintable(QString("%1 needs %2 of %3 px")
                                .arg(label)
                                .arg(metrics.horizontalAdvance(label))
                                .arg(room)));
    }
}

void TestRecordWindow::windowsFollowALargerDesktopFont_data()
{
    QTest::addColumn<double>("points");
    // The factor is the point size divided by 11 and never below 1: 7 pt gives 1, 16.5 pt gives
    // 1.5 and 20 pt about 1.82.
    QTest::addColumn<double>("scale");
    QTest::newRow("7 pt: as designed") << 7.0 << 1.0;
    QTest::newRow("11 pt: as designed") << 11.0 << 1.0;
    QTest::newRow("16.5 pt") << 16.5 << 1.5;
    QTest::newRow("20 pt") << 20.0 << 20.0 / 11;
}

// The designed pixel sizes are the least; a desktop font above 11 pt scales
// the list, the grid, the buttons and the about text with it, and every
// window still fits a 1366x768 screen.
void TestRecordWindow::windowsFollowALargerDesktopFont()
{
    QFETCH(double, points);
    QFETCH(double, scale);
    const QFont designedFor = QApplication::font();
    const auto restoreFont = qScopeGuard([&] { QApplication::setFont(designedFor); });
    QFont desktop = designedFor;
    desktop.setPointSizeF(points);
    QApplication::setFont(desktop);
    // Rounds to the nearest pixel, halves upwards, as the windows are expected to. At 16.5 pt the
    // button's 80 by 25 becomes 120 by 38, at 20 pt it becomes 145 by 45.
    const auto scaled = [scale](int designed) { return int(std::lround(designed * scale)); };
    const QSize smallScreen(1366, 768);
    PutDataFile("Nagy Anna Mária,1234,5678,11111111,22222222,8936000000000000000\r\n");
    StartProgram();
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    QCOMPARE(Form1->ListBox1->font().pixelSize(), scaled(12));
    QCOMPARE(Form1->ListBox1->visualRect(Form1->ListModel->index(0)).height(), scaled(18));
    // A size bounded to the screen equals itself only if it is no wider and no higher than the
    // screen, so one comparison checks both directions.
    QVERIFY(Form1->frameGeometry().size().boundedTo(smallScreen) == Form1->frameGeometry().size());

    InRecordWindow(Form1->mnuRecord, [&] {
        QVERIFY(QTest::qWaitForWindowExposed(Form2));
        QCOMPARE(Form2->SG1->font().pixelSize(), scaled(12));
        QCOMPARE(Form2->btnEdit->font().pixelSize(), scaled(11));
        QCOMPARE(Form2->btnEdit->size(), QSize(scaled(80), scaled(25)));
        const QFontMetrics button(Form2->btnEdit->font());
        QVERIFY(button.horizontalAdvance("Szerkeszt") < Form2->btnEdit->width());
        QVERIFY(button.height() < Form2->btnEdit->height());
        QVERIFY(Form2->Panel2->rect().contains(Form2->btnEdit->geometry()));
        for (int row = 0; row < TForm2::RowCount; ++row) {
            // Each value cell must lie wholly inside the viewport, so nothing has to be scrolled
            // at any of the font sizes.
            const QRect value = Form2->SG1->visualItemRect(Form2->SG1->item(row, 1));
            QVERIFY(Form2->SG1->viewport()->rect().contains(value));
        }
        QVERIFY(Form2->frameGeometry().size().boundedTo(smallScreen) ==
                Form2->frameGeometry().size());
    });

    ModalWatcher watcher;
    Form1->mnuAbout->trigger();
    QCOMPARE(watcher.shown, QStringList{"TfrmMessage"});
    QCOMPARE(frmMessage->Label1->font().pixelSize(), scaled(12));
    QCOMPARE(frmMessage->size(), QSize(scaled(200), scaled(130)));
    // Measures the text with the label's own font. Line ends are reduced to a plain line feed, so
    // that the carriage return does not count as a character in the width.
    const QSize text = QFontMetrics(frmMessage->Label1->font())
                           .boundingRect(QRect(), Qt::AlignLeft | Qt::AlignTop,
                                         TfrmMessage::AboutText().replace("\r\n", "\n"))
                           .size();
    // Expanding the label's area to the text must change nothing, which means that the text is no
    // larger in either direction.
    QVERIFY2(frmMessage->Label1->contentsRect().size().expandedTo(text) ==
                 frmMessage->Label1->contentsRect().size(),
             qPrintable(QString("text %1x%2").arg(text.width()).arg(text.height())));
    QVERIFY(frmMessage->rect().contains(frmMessage->Label1->geometry()));
}

void TestRecordWindow::cardWindowKeepsItsProportions_data()
{
    QTest::addColumn<double>("points");
    QTest::addColumn<QString>("face"); // the grid's face, "" for its own
    QTest::newRow("16.5 pt") << 16.5 << "";
    QTest::newRow("20 pt") << 20.0 << "";
    QTest::newRow("20 pt, DejaVu Serif") << 20.0 << "DejaVu Serif";
    QTest::newRow("26 pt") << 26.0 << "";
}

// Around the grid and the button a larger desktop font keeps the designed
// window's proportions: the gap above the button and the margin below it
// grow with the button itself.
void TestRecordWindow::cardWindowKeepsItsProportions()
{
    QFETCH(double, points);
    QFETCH(QString, face);
    // Distances in logical pixels, measured once at the designed font size and once at the larger
    // one. The button's height is the yardstick for the other two.
    struct Spacing
    {
        int gapAbove = 0;
        int marginBelow = 0;
        int buttonHeight = 0;
    };
    // Goes through a whole run of the program for one font size, since the windows are built anew
    // by StartProgram. It uses a watcher of its own and closes the window with Back, as a lambda
    // without captures can't call the member InRecordWindow.
    const auto spacingAt = [](double desktopPoints, const QString &gridFace) {
        QFont desktop = QApplication::font();
        desktop.setPointSizeF(desktopPoints);
        QApplication::setFont(desktop);
        StartProgram();
        if (!gridFace.isEmpty()) {
            QFont grid = Form2->SG1->font();
            grid.setFamily(gridFace);
            Form2->SG1->setFont(grid);
        }
        Spacing spacing;
        ModalWatcher watcher([&spacing](QWidget *) {
            QVERIFY(QTest::qWaitForWindowExposed(Form2));
            // The button and the grid are not placed relative to the window itself, so both are
            // mapped to Form2 before their positions are compared.
            const QRect button(Form2->btnEdit->mapTo(Form2, QPoint(0, 0)), Form2->btnEdit->size());
            const int gridBottom = Form2->SG1->mapTo(Form2, QPoint(0, Form2->SG1->height())).y();
            // QRect counts the bottom as the last pixel inside, hence the extra one. A button from
            // 250 with height 25 has its bottom at 274; in a window 300 high the margin is 300 -
            // 274 - 1 = 25.
            spacing = {button.top() - gridBottom, Form2->height() - button.bottom() - 1,
                       button.height()};
            Form2->mnuBack->trigger();
        });
        Form1->mnuRecord->trigger();
        EndProgram();
        return spacing;
    };
    const QFont designedFor = QApplication::font();
    const auto restoreFont = qScopeGuard([&] { QApplication::setFont(designedFor); });
    PutDataFile("Nagy Anna Mária,1234,5678,11111111,22222222,8936000000000000000\r\n");
    const Spacing designed = spacingAt(DesignedDesktopPointSize, face);
    QVERIFY(designed.marginBelow > 0);
    const Spacing scaled = spacingAt(points, face);
    // Taken from the measured buttons and not from the point sizes, so rounding of the button is
    // already in it: 25 growing to 38 gives 1.52. The check below makes sure that the window has
    // grown at all.
    const double scale = double(scaled.buttonHeight) / designed.buttonHeight;
    QVERIFY2(scale > 1.4, qPrintable(QString::number(scale)));
    // A pixel of rounding either way; the menu bar above the panel grows
    // with its own font, not exactly by the factor.
    QVERIFY2(
        scaled.gapAbove >= designed.gapAbove * scale - 1,
        qPrintable(QString("gap %1, designed %2").arg(scaled.gapAbove).arg(designed.gapAbove)));
    // Only too little space fails, more is accepted. At a factor of 1.5 a designed margin of 20
    // pixels must reach at least 27, while a gap of 20 above the button must reach 29.
    QVERIFY2(
        scaled.marginBelow >= designed.marginBelow * scale * 0.9,
        qPrintable(
            QString("margin %1, designed %2").arg(scaled.marginBelow).arg(designed.marginBelow)));
}

void TestRecordWindow::screenReadersGetNamesAndLabels()
{
    StartProgram();
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(Form1->ListBox1);
    QVERIFY(list);
    QCOMPARE(list->text(QAccessible::Name), "Telefonszámok");
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(Form2->SG1);
    QVERIFY(grid && grid->tableInterface());
    QCOMPARE(grid->text(QAccessible::Name), "Kártya");
    // The row headers give the names without the colon, while the label cells themselves keep it,
    // as the check for "PIN2:" further down shows.
    const QStringList names{"SIM szám", "Telefonszám", "PIN1", "PIN2", "PUK1", "PUK2"};
    for (int row = 0; row < TForm2::RowCount; ++row) {
        QAccessibleInterface *cell = grid->tableInterface()->cellAt(row, TForm2::ValueColumn);
        QVERIFY(cell && cell->tableCellInterface());
        const QList<QAccessibleInterface *> headers = cell->tableCellInterface()->rowHeaderCells();
        // Header cells are made for the caller, who deletes them.
        const QString header = headers.value(0) ? headers[0]->text(QAccessible::Name) : QString();
        // The count is kept and the headers are released before the comparisons, because a failed
        // comparison leaves the function at once.
        const qsizetype count = headers.size();
        for (QAccessibleInterface *made : headers)
            QAccessible::deleteAccessibleInterface(QAccessible::registerAccessibleInterface(made));
        QCOMPARE(count, 1);
        QCOMPARE(header, names[row]);
    }
    QVERIFY(!Form2->SG1->verticalHeader()->isVisible()); // nothing visible changed

    // Value cells are editable in edit mode only; label cells never are.
    for (const bool editing : {false, true}) {
        Form2->SG1->SetEditable(editing);
        for (int column : {0, TForm2::ValueColumn}) {
            const QAccessible::State state = grid->tableInterface()->cellAt(3, column)->state();
            const bool editable = editing && column == TForm2::ValueColumn;
            QCOMPARE(bool(state.editable), editable);
            QCOMPARE(bool(state.readOnly), !editable);
        }
    }
    QCOMPARE(grid->tableInterface()->cellAt(3, 0)->text(QAccessible::Name), "PIN2:");

    // An open cell editor is named by its row's label too.
    PutDataFile("a,1234\r\n");
    EndProgram();
    // The card is read from the file at start-up, so the program that was started without a file
    // has to be started again.
    StartProgram();
    InRecordWindow(Form1->mnuEdit, [] {
        QLineEdit *editor = EditWithF2(2);
        QVERIFY(editor);
        QAccessibleInterface *edited = QAccessible::queryAccessibleInterface(editor);
        QVERIFY(edited);
        QCOMPARE(edited->text(QAccessible::Name), "PIN1");
        QCOMPARE(edited->text(QAccessible::Value), "1234");
    });
}

void TestRecordWindow::longValuesAreNotShortened()
{
    StartProgram();
    QCOMPARE(Form2->SG1->textElideMode(), Qt::ElideNone);
    QVERIFY(!Form2->SG1->wordWrap()); // a wrapped last line would end in "..."
}

void TestRecordWindow::unchangedValuesKeepTheirBytes()
{
    // A Latin-2 name, a stray NUL, a truncated UTF-8 character.
    const QByteArray name = QByteArray("Kov\xe1") + "cs Anna";
    // The NUL is added as a separate byte array, since a plain character pointer ends at the first
    // NUL and "34" would be lost.
    const QByteArray pin1 = "12" + QByteArray(1, '\0') + "34";
    const QByteArray card = name + "," + pin1 + ",\xc3,puk1,puk2,sim";
    PutDataFile(card + "\r\n");
    StartProgram();
    QCOMPARE(ListEntries(), QStringList{"Kovács Anna"});
    InRecordWindow(Form1->mnuEdit, [] {
        QCOMPARE(Form2->Value(1), "Kovács Anna");
        Form2->btnSave->click();
    });
    // The window shows decoded text, and encoding that again would change these bytes. An
    // unchanged value therefore has to be written from the bytes that were read.
    QCOMPARE(DataFileBytes(), card + "\r\n");

    // Only the value the user changed is written anew, as UTF-8.
    InRecordWindow(Form1->mnuEdit, [] {
        TypeInto(5, "x"); // PUK2
        // Selects the "x" that only served to open the editor, so the first key event below
        // replaces it and the value becomes "ö2".
        OpenEditor()->selectAll();
        // Typed as key events with their text: QTest's key clicks are ASCII only.
        for (const QString &typed : {QStringLiteral("ö"), QStringLiteral("2")}) {
            QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, typed);
            QApplication::sendEvent(OpenEditor(), &key);
        }
        Form2->btnSave->click();
    });
    // PUK2 now holds the two UTF-8 bytes of "ö" and the digit, and every other field still has its
    // odd bytes. The literal is split because "2" would otherwise be read as part of the escape.
    QCOMPARE(DataFileBytes(), name + "," + pin1 +
                                  ",\xc3,puk1,\xc3\xb6"
                                  "2,sim\r\n");
    QCOMPARE(ListEntries(), QStringList{"Kovács Anna"});
}

void TestRecordWindow::longValuesSurviveTheCellEditor()
{
    // Longer than a line editor keeps by default (32767 characters).
    const QByteArray pin(40'000, '7');
    PutDataFile("a," + pin + "\r\n");
    StartProgram();
    InRecordWindow(Form1->mnuEdit, [] {
        TypeInto(1, "b"); // edit another value, then open the long one
        Form2->SG1->setCurrentCell(2, TForm2::ValueColumn);
        Form2->SG1->editItem(Form2->SG1->item(2, TForm2::ValueColumn));
        QLineEdit *editor = OpenEditor();
        QVERIFY(editor);
        // Moves the cursor behind the last character without selecting anything, so that the "8"
        // is added to the value and does not replace it. All 40,000 digits have to come through
        // the editor for the file to match.
        editor->end(false);
        QTest::keyClicks(editor, "8");
        Form2->btnSave->click();
    });
    QCOMPARE(DataFileBytes(), "b," + pin + "8,,,,\r\n");
}

void TestRecordWindow::hugeValuesAreKeptOnceAndWhole()
{
    // Longer than any window shows: the cell keeps its start only.
    const QByteArray pin = QByteArray(300'000, '7') + "9";
    PutDataFile("a," + pin + ",x\r\n");
    StartProgram();
    // The delay is long here so that the copied value is not cleared while it is being compared.
    const SecretClipboard secrets(60'000);
    InRecordWindow(Form1->mnuEdit, [&] {
        // The cell's own text is less than half as long as the value, while Value still gives all
        // 300,001 characters. Copying must take the full value too, not the shortened text in the
        // cell.
        QVERIFY(Form2->SG1->ShownCell(TForm2::ValueColumn, 2).size() < pin.size() / 2);
        QCOMPARE(Form2->Value(2), QString::fromLatin1(pin));
        Form2->SG1->setCurrentCell(2, TForm2::ValueColumn);
        QTest::keySequence(Form2->SG1, QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromLatin1(pin));
        TypeInto(3, "y"); // another value changed; the long one is written as read
        Form2->btnSave->click();
    });
    // Only PIN2 changed, from "x" to "y". Saving must not write the shortened cell text over the
    // long value beside it.
    QCOMPARE(DataFileBytes(), "a," + pin + ",y,,,\r\n");

    // Edited at its end, it is written whole.
    InRecordWindow(Form1->mnuEdit, [] {
        QLineEdit *editor = EditWithF2(2);
        QVERIFY(editor);
        // The editor must have been given the whole value: with the shortened text in it, the "8"
        // would land after the cut and the rest would be lost on saving.
        editor->end(false);
        QTest::keyClicks(editor, "8");
        Form2->btnSave->click();
    });
    QCOMPARE(DataFileBytes(), "a," + pin + "8,y,,,\r\n");
}

// Creates the application object and runs the test slots. The classes with Q_OBJECT are declared
// in this source file and not in a header, so the code moc makes for them is included after it.
QTEST_MAIN(TestRecordWindow)
#include "tst_recordwindow.moc"
