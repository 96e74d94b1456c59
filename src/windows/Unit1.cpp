#include "windows/Unit1.h"

#include "record/lockedregister.h"
#include "record/recorderrors.h"
#include "record/recordline.h"
#include "windows/desktopfont.h"
#include "windows/errorreport.h"
#include "windows/listboxdelegate.h"
#include "windows/registerlock.h"
#include "windows/Unit2.h"
#include "windows/UnitMessage.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QVBoxLayout>

TForm1 *Form1 = nullptr;
CardRegister *RecordList = nullptr;

namespace {

constexpr int ListItemHeight = 18;
constexpr int ListFontPixelSize = 12;
constexpr int TextLeft = 4;
const QColor EvenEntryColor(239, 239, 239);
const QColor OddEntryColor(255, 255, 255);

QWidget *FillWith(QWidget *container, QWidget *content)
{
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    return container;
}

// The entries whose cards start with the typed prefix, for the list's
// search as the user types.
RecordListView::PrefixRows RegisterRowsStartingWith(const QString &prefix)
{
    RecordListView::PrefixRows rows;
    if (RecordList) {
        const QByteArray bytes = prefix.toUtf8();
        std::tie(rows.first, rows.last) = RecordList->Store().PrefixRange(bytes);
        rows.maySplit = RecordList->Store().PrefixMaySplit(bytes);
    }
    return rows;
}

} // namespace

TForm1::TForm1(const QString &registerFileName, QWidget *parent)
    : QMainWindow(parent), m_registerFileName(registerFileName)
{
    setupUi(this);

    // No .ui counterpart: the font's height in pixels and the fixed item
    // height of the owner-drawn list, both growing with a larger desktop
    // font, and with them the window's first size.
    SetDesignedFontPixelSize(ListBox1, ListFontPixelSize);
    resize(FollowingDesktopFont(width()), FollowingDesktopFont(height()));
    ListBox1->setItemDelegate(new ListBoxDelegate(
        FollowingDesktopFont(ListItemHeight),
        [this](QPainter *canvas, int index, const QRect &rect, QStyle::State state) {
            ListBox1DrawItem(canvas, index, rect, state);
        },
        ListBox1));
    ListModel = new RecordListModel(this);
    ListBox1->SetPrefixRange(RegisterRowsStartingWith);
    ListBox1->setModel(ListModel);
    // Single selection: while the list has entries, one of them stays selected.
    connect(ListBox1->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!ListBox1->selectionModel()->hasSelection() && ListBox1->currentIndex().isValid())
            SelectEntry(ListBox1->currentIndex().row());
        ShowCardCommandsEnabled();
    });
    connect(ListModel, &QAbstractItemModel::modelReset, this, &TForm1::ShowCardCommandsEnabled);
    ShowCardCommandsEnabled();
    // Enter or a double click on an entry shows its card, as "Rekord" does.
    connect(ListBox1, &QAbstractItemView::activated, this, Guarded(this, &TForm1::mnuRecordClick));

    ListBox1->setFocus(); // the window's active control

    connect(mnuNew, &QAction::triggered, this, Guarded(this, &TForm1::mnuNewClick));
    connect(mnuEdit, &QAction::triggered, this, Guarded(this, &TForm1::mnuEditClick));
    connect(mnuDelete, &QAction::triggered, this, Guarded(this, &TForm1::mnuDeleteClick));
    connect(mnuAbout, &QAction::triggered, this, Guarded(this, &TForm1::mnuAboutClick));
    connect(mnuExit, &QAction::triggered, this, Guarded(this, &TForm1::mnuExitClick));
    connect(mnuRecord, &QAction::triggered, this, Guarded(this, &TForm1::mnuRecordClick));
    connect(mnuLock, &QAction::triggered, this, Guarded(this, &TForm1::mnuLockClick));
    connect(mnuChangePassphrase, &QAction::triggered, this,
            Guarded(this, &TForm1::mnuChangePassphraseClick));
    connect(mnuUnlockForGood, &QAction::triggered, this,
            Guarded(this, &TForm1::mnuUnlockForGoodClick));
    connect(mnuLockNow, &QAction::triggered, this, Guarded(this, &TForm1::mnuLockNowClick));

    Guarded(this, &TForm1::FormCreate)();
}

TForm1::~TForm1()
{
    Guarded(this, &TForm1::FormDestroy)();
}

void TForm1::FormCreate()
{
    setCentralWidget(FillWith(ClientArea, FillWith(Panel1, ListBox1)));
    try {
        OpenRegister(m_registerFileName);
    } catch (const RecordFileError &) {
        if (!m_registerLocked)
            throw;
        m_lockedRegisterUnread = std::current_exception();
    }
}

void TForm1::OpenRegister(const QString &fileName)
{
    CloseRegister();
    m_registerLocked = IsLockedFileName(fileName);
    ShowLockCommands();
    RecordList = new CardRegister();
    // The selected card stays selected when the list is replaced (a merge,
    // a change on disk): noted before the model hears of the reset, selected
    // again after it has.
    connect(RecordList, &CardRegister::aboutToReset, this, &TForm1::RememberSelection);
    connect(RecordList, &CardRegister::failed, this, ReportCaughtError);
    connect(RecordList, &CardRegister::historyNotKept, this, &TForm1::TellHistoryNotKept);
    connect(RecordList, &CardRegister::plainVersionsMerged, this, &TForm1::TellPlainVersionsMerged);
    connect(RecordList, &CardRegister::copiesLockedElsewhere, this,
            &TForm1::TellCopiesLockedElsewhere);
    connect(RecordList, &CardRegister::lockedWithAnotherPassphrase, this,
            &TForm1::registerLockedElsewhere);
    ListModel->SetRegister(RecordList);
    connect(RecordList, &CardRegister::reset, this, &TForm1::RestoreSelection);
    emit registerOpened(); // also when the file cannot be read
    RecordList->Open(fileName);
    if (ListModel->rowCount() > 0)
        SelectEntry(0);
}

void TForm1::CloseRegister()
{
    ListModel->SetRegister(nullptr);
    delete RecordList;
    RecordList = nullptr;
    m_selectedLine.reset();
}

// A plain register offers to be locked; a locked one offers the rest.
void TForm1::ShowLockCommands()
{
    mnuLock->setVisible(!m_registerLocked);
    for (QAction *command : {mnuChangePassphrase, mnuUnlockForGood, mnuLockNow})
        command->setVisible(m_registerLocked);
}

// The codes of those plain files were readable wherever they went.
void TForm1::TellPlainVersionsMerged(const QStringList &names)
{
    QMessageBox::warning(QApplication::activeWindow() ? QApplication::activeWindow() : this,
                         windowTitle(), PlainVersionsMergedText(names));
}

void TForm1::TellCopiesLockedElsewhere(const QStringList &names)
{
    QMessageBox::warning(QApplication::activeWindow() ? QApplication::activeWindow() : this,
                         windowTitle(), CopiesLockedElsewhereText(names));
}

// Once a run: what syncing can still promise without the cards' history.
void TForm1::TellHistoryNotKept(const QString &why)
{
    QMessageBox::warning(
        QApplication::activeWindow() ? QApplication::activeWindow() : this, windowTitle(),
        QStringLiteral("A kártyák előzményei nem menthetők a nyilvántartás mellé (%1).\n\n"
                       "Kártya nem vész el, de amíg ez így marad, egy szinkronizáló program "
                       "ütközésekor a másik gépen törölt kártyák visszakerülhetnek, a "
                       "módosítottak pedig mindkét változatukban megmaradhatnak.")
            .arg(why));
}

void TForm1::FormDestroy()
{
    CloseRegister();
}

void TForm1::ListBox1DrawItem(QPainter *canvas, int Index, const QRect &ARect, QStyle::State State)
{
    QColor background = Index % 2 == 0 ? EvenEntryColor : OddEntryColor;
    if (State & QStyle::State_Selected)
        background = ListBox1->palette().color(QPalette::Active, QPalette::Highlight);
    canvas->fillRect(ARect, background);
    // Text past the list's right edge is never seen: a huge value is not
    // converted or laid out beyond what the widest characters could fill.
    const qsizetype visibleBytes = 16 * qsizetype(qMax(1, ListBox1->viewport()->width()));
    DrawItemText(canvas, ARect, ListModel->EntryTextStart(Index, visibleBytes));
}

void TForm1::DrawItemText(QPainter *canvas, const QRect &rect, const QString &text)
{
    const QFontMetrics metrics(canvas->font());
    const int bottom = rect.top() + rect.height();
    const int top = (rect.top() + bottom - metrics.height()) / 2;
    canvas->drawText(QPoint(TextLeft, top + metrics.ascent()), text);
}

int TForm1::SelectedIndex() const
{
    const QModelIndexList selected = ListBox1->selectionModel()->selectedRows();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void TForm1::SelectEntry(int position)
{
    if (position < 0 || position >= ListModel->rowCount()) {
        ListBox1->selectionModel()->clear();
        return;
    }
    const QModelIndex index = ListModel->index(position);
    ListBox1->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    // The list is first laid out in batches, so a long one shows at once;
    // scrolling beyond the first entry needs the whole layout.
    if (position > 0 && ListBox1->layoutMode() == QListView::Batched)
        ListBox1->setLayoutMode(QListView::SinglePass);
    ListBox1->scrollTo(index);
}

// The commands on the selected card are shown disabled while none is.
void TForm1::ShowCardCommandsEnabled()
{
    const bool selected = ListBox1->selectionModel()->hasSelection();
    for (QAction *command : {mnuEdit, mnuRecord, mnuDelete})
        command->setEnabled(selected);
}

void TForm1::ShowModalOverList(QDialog *window)
{
    // The card shown is not changed from under the user: the list waits.
    RecordList->Hold(true);
    // "Rekord" is chosen on the menu bar itself, which highlights it until
    // the command returns; not every platform takes the highlight away
    // when the window loses the focus (Wayland does not). The menu bar
    // drops it as when the pointer leaves a command.
    if (const QAction *highlighted = MainMenu1->activeAction();
        highlighted && !highlighted->menu()) {
        QEvent left(QEvent::Leave);
        QCoreApplication::sendEvent(MainMenu1, &left);
    }
    window->exec();
    // However it closed, the arrow keys move the selection again at once.
    activateWindow();
    ListBox1->setFocus();
    // A lock meanwhile closed the register that was held (and may have
    // opened it anew).
    if (RecordList)
        RecordList->Hold(false);
    emit modalWindowClosed();
}

void TForm1::RememberSelection()
{
    const int selected = SelectedIndex();
    m_selectedLine = selected >= 0 ? std::optional(RecordList->Get(selected)) : std::nullopt;
}

// The same card, or where it stood when it went away.
void TForm1::RestoreSelection()
{
    if (!m_selectedLine) {
        if (RecordList->Count() > 0)
            SelectEntry(0);
        return;
    }
    bool found;
    const int position = RecordList->Store().Find(*m_selectedLine, &found);
    m_selectedLine.reset();
    SelectEntry(qMin(position, RecordList->Count() - 1));
}

void TForm1::mnuNewClick()
{
    TForm2 *form = RecordWindow();
    for (int row = 0; row < TForm2::RowCount; ++row)
        form->SetValue(row, QString());
    form->Tag = TForm2::NewMode;
    ShowModalOverList(form);
}

void TForm1::OpenRecordWindow(int mode)
{
    const int i = SelectedIndex();
    if (i < 0)
        return;
    TForm2 *form = RecordWindow();
    form->SetFieldsOf(RecordList->Get(i));
    form->Tag = mode;
    ShowModalOverList(form);
}

void TForm1::mnuEditClick()
{
    OpenRecordWindow(TForm2::EditMode);
}

void TForm1::mnuRecordClick()
{
    OpenRecordWindow(TForm2::ViewMode);
}

void TForm1::mnuDeleteClick()
{
    const int i = SelectedIndex();
    if (i < 0)
        return;
    RecordList->Delete(i);
    SelectEntry(i < RecordList->Count() ? i : i - 1);
    ListBox1->setFocus();
}

void TForm1::mnuAboutClick()
{
    ShowModalOverList(MessageWindow());
}

void TForm1::mnuExitClick()
{
    close();
}

void TForm1::mnuLockClick()
{
    AskAndLock(*this);
}

void TForm1::mnuChangePassphraseClick()
{
    AskAndChangePassphrase(*this);
}

void TForm1::mnuUnlockForGoodClick()
{
    AskAndUnlockForGood(*this);
}

void TForm1::mnuLockNowClick()
{
    if (m_registerLocked)
        emit lockNowAsked();
}
