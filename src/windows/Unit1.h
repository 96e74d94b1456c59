#pragma once

#include "record/cardregister.h"
#include "ui_Unit1.h"
#include "windows/recordlistmodel.h"

#include <QDialog>
#include <QMainWindow>
#include <QStyle>

#include <optional>

// The list window, main window of the program: the phone number of every
// card, sorted, and the menu that adds, opens, edits and deletes cards.
class TForm1 : public QMainWindow, public Ui::TForm1
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Event handlers, wired in the constructor; each runs through Guarded.
    void FormCreate();
    void FormDestroy();
    void ListBox1DrawItem(QPainter *canvas, int Index, const QRect &ARect, QStyle::State State);
    void mnuNewClick();
    void mnuEditClick();
    void mnuRecordClick();
    void mnuDeleteClick();
    void mnuAboutClick();
    void mnuExitClick();

    static void DrawItemText(QPainter *canvas, const QRect &rect, const QString &text);

    // The selected entry's position, or -1.
    int SelectedIndex() const;
    // Selects the entry (none for -1) and scrolls it into view.
    void SelectEntry(int position);

    // Entries of ListBox1, matching RecordList line for line.
    RecordListModel *ListModel;

private:
    void OpenRecordWindow(int mode);
    void ShowCardCommandsEnabled();
    void ShowModalOverList(QDialog *window);
    void RememberSelection();
    void RestoreSelection();
    void TellHistoryNotKept(const QString &why);

    std::optional<RecordLine> m_selectedLine; // across a reset of the list
};

extern TForm1 *Form1;
// All cards and their data file; created by the list window's FormCreate,
// freed by its FormDestroy.
extern CardRegister *RecordList;
