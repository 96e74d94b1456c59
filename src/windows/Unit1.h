#pragma once

#include "record/cardregister.h"
#include "ui_Unit1.h"
#include "windows/recordlistmodel.h"

#include <QDialog>
#include <QMainWindow>
#include <QStyle>

#include <exception>
#include <optional>

// The list window, main window of the program: the phone number of every
// card, sorted, and the menu that adds, opens, edits and deletes cards.
class TForm1 : public QMainWindow, public Ui::TForm1
{
    Q_OBJECT
public:
    // Opens the register in `registerFileName` (RegisterFileToOpen; a
    // locked one's keys set).
    explicit TForm1(const QString &registerFileName, QWidget *parent = nullptr);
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
    void mnuLockClick();
    void mnuChangePassphraseClick();
    void mnuUnlockForGoodClick();
    void mnuLockNowClick();

    static void DrawItemText(QPainter *canvas, const QRect &rect, const QString &text);

    // The selected entry's position, or -1.
    int SelectedIndex() const;
    // Selects the entry (none for -1) and scrolls it into view.
    void SelectEntry(int position);

    // Makes RecordList a new register, opened on the file, in place of the
    // one it held; the list shows it. Throws as CardRegister::Open.
    void OpenRegister(const QString &fileName);
    // Frees RecordList: its cards are gone from memory; the list is empty.
    void CloseRegister();
    // Whether RecordList is a locked register.
    bool RegisterLocked() const { return m_registerLocked; }
    // Why the locked register given to the constructor could not be read
    // (damaged past its header): not reported, the run is to end instead.
    const std::exception_ptr &LockedRegisterUnread() const { return m_lockedRegisterUnread; }

    // Entries of ListBox1, matching RecordList line for line.
    RecordListModel *ListModel;

signals:
    // A register was opened (OpenRegister), locked or plain.
    void registerOpened();
    // "Lezárás most": the program is to lock itself at once.
    void lockNowAsked();
    // A window shown modal over the list (a card, the about window) closed.
    void modalWindowClosed();
    // The locked register is sealed with another passphrase now.
    void registerLockedElsewhere();

private:
    void OpenRecordWindow(int mode);
    void ShowCardCommandsEnabled();
    void ShowModalOverList(QDialog *window);
    void RememberSelection();
    void RestoreSelection();
    void TellHistoryNotKept(const QString &why);
    void TellPlainVersionsMerged(const QStringList &names);
    void TellCopiesLockedElsewhere(const QStringList &names);
    void ShowLockCommands();

    std::optional<RecordLine> m_selectedLine; // across a reset of the list
    QString m_registerFileName;               // the one FormCreate opens
    bool m_registerLocked = false;
    std::exception_ptr m_lockedRegisterUnread;
};

extern TForm1 *Form1;
// All cards and their data file; created by the list window's FormCreate,
// freed by its FormDestroy.
extern CardRegister *RecordList;
