#include "windows/Unit2.h"

#include "record/cardregister.h"
#include "record/recorderrors.h"
#include "windows/desktopfont.h"
#include "windows/errorreport.h"
#include "windows/Unit1.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QVBoxLayout>

TForm2 *Form2 = nullptr;

TForm2 *RecordWindow()
{
    if (!Form2)
        Form2 = new TForm2(Form1); // placed over the list by the window manager
    return Form2;
}

namespace {

constexpr int GridHeight = 160;
constexpr int GridColumnsWidth = 240;
constexpr int GridFontPixelSize = 12;
constexpr int ButtonFontPixelSize = 11;
constexpr int ButtonLeft = 80;
constexpr int ButtonWidth = 80;
constexpr int ButtonHeight = 25;
constexpr int DesignedLabelWidth = 80;
constexpr int DesignedButtonTop = 200;
constexpr int ButtonGap = DesignedButtonTop - GridHeight;
// The window's designed height, the menu bar's and the panel's together.
constexpr int DesignedWindowHeight = 300;
constexpr int MaximumValueWidth = 640;
constexpr qsizetype MaximumFittedLength = 256;
// A longer value is shown by its start; no window is wide enough to show
// more (the grid paints at most four characters a pixel).
constexpr qsizetype MaximumShownBytes = 64 * 1024;
const QColor SelectedEditCellColor(255, 0, 0);
// The coloured buttons draw no focus frame of their own: a focused one gets
// a thick black border, 5:1 against the red and 14:1 against the amber it
// replaces, and 21:1 against the white panel around it.
const QString FocusedButtonStyle =
    QStringLiteral(" QPushButton:focus { border: 3px solid black; }");

// Grid rows of the card's fields and the names used in messages.
constexpr int PhoneNumberRow = 1;
const char *const FieldNames[TForm2::RowCount] = {"SIM szám", "Telefonszám", "PIN1",
                                                  "PIN2",     "PUK1",        "PUK2"};
// The field each grid row shows: the SIM number (field 6) comes first.
constexpr int RowFieldNumber[TForm2::RowCount] = {6, 1, 2, 3, 4, 5};

} // namespace

TForm2::TForm2(QWidget *parent) : QDialog(parent)
{
    setupUi(this);
    // No .ui counterparts: font heights in pixels, the hidden Save button
    // and the grid's fixed label column.
    SetDesignedFontPixelSize(SG1, GridFontPixelSize);
    for (QPushButton *button : {btnEdit, btnSave}) {
        SetDesignedFontPixelSize(button, ButtonFontPixelSize);
        button->resize(FollowingDesktopFont(ButtonWidth), FollowingDesktopFont(ButtonHeight));
    }
    resize(FollowingDesktopFont(width()), FollowingDesktopFont(height()));
    btnSave->hide();
    SG1->SetFixedColumns(1);
    // Tab leaves the grid for the visible button; arrows move between cells.
    SG1->setTabKeyNavigation(false);
    SG1->setWordWrap(false);
    // Screen readers name each value by its label, from the hidden row header.
    for (int row = 0; row < RowCount; ++row)
        SG1->setVerticalHeaderItem(row, new QTableWidgetItem(QString::fromUtf8(FieldNames[row])));

    connect(btnEdit, &QPushButton::clicked, this, Guarded(this, &TForm2::btnEditClick));
    connect(btnSave, &QPushButton::clicked, this, [this] {
        Guarded(this, &TForm2::btnSaveClick)();
        if (isVisible())
            ResumeEditingAfterSave();
    });
    connect(mnuBack, &QAction::triggered, this, Guarded(this, &TForm2::mnuBackClick));

    Guarded(this, &TForm2::FormCreate)();
}

void TForm2::FormCreate()
{
    auto *client = new QVBoxLayout(this);
    client->setContentsMargins(0, 0, 0, 0);
    client->setMenuBar(MainMenu2);
    client->addWidget(Panel2);
    auto *panel = new QVBoxLayout(Panel2);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addWidget(SG1);
    panel->addStretch();

    // Rows as high as the font needs; labels are cut, never shortened to "...".
    SG1->verticalHeader()->setDefaultSectionSize(SG1->fontMetrics().height() + 6);
    SG1->setTextElideMode(Qt::ElideNone);
    SG1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SG1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    btnEdit->setStyleSheet(QStringLiteral("QPushButton { background-color: rgb(253, 210, 0); "
                                          "color: black; border: 1px solid #806900; }") +
                           FocusedButtonStyle);
    btnSave->setStyleSheet(btnSave->styleSheet() + FocusedButtonStyle);
    FitGridToContent(); // the grid's size and the buttons' place
}

// The designed sizes, scaled with the desktop font, are the least: a larger
// font, scale or face makes the rows, the columns, and with them the grid
// and the window, as large as the labels and the values need, so none is
// cut. The buttons keep their scaled distance below the grid and the
// designed window's margin below them; however small the window is made,
// the grid, the buttons and that margin stay whole.
void TForm2::FitGridToContent()
{
    const QFontMetrics metrics(SG1->font());
    const int margin =
        2 * (SG1->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, SG1) + 1);
    int labels = 0;
    int values = 0;
    for (int row = 0; row < RowCount; ++row) {
        labels = qMax(labels, metrics.horizontalAdvance(SG1->Cell(0, row)));
        // A huge value is not measured whole: the widest column is capped.
        values = qMax(values, metrics.horizontalAdvance(
                                  SG1->ShownCell(ValueColumn, row).left(MaximumFittedLength)));
    }
    const int labelColumn = qMax(FollowingDesktopFont(DesignedLabelWidth), labels + margin);
    SG1->setColumnWidth(0, labelColumn);
    SG1->setColumnWidth(1, qBound(FollowingDesktopFont(GridColumnsWidth - DesignedLabelWidth),
                                  values + margin, MaximumValueWidth));
    int rows = 0;
    for (int row = 0; row < RowCount; ++row)
        rows += SG1->rowHeight(row);
    const int frame = 2 * SG1->frameWidth();
    SG1->setFixedHeight(qMax(FollowingDesktopFont(GridHeight), rows + frame));
    SG1->setMinimumWidth(SG1->columnWidth(0) + SG1->columnWidth(1) + frame);
    const int buttonTop = qMax(FollowingDesktopFont(DesignedButtonTop),
                               SG1->height() + FollowingDesktopFont(ButtonGap));
    btnEdit->move(FollowingDesktopFont(ButtonLeft), buttonTop);
    btnSave->move(btnEdit->pos());
    // What the designed window leaves below the button, at this scale; the
    // menu bar above the panel takes its own font's height.
    const int bottomMargin = FollowingDesktopFont(DesignedWindowHeight) -
                             MainMenu2->sizeHint().height() -
                             FollowingDesktopFont(DesignedButtonTop) - btnEdit->height();
    Panel2->setMinimumSize(qMax(SG1->minimumWidth(), btnEdit->geometry().right() + 1),
                           btnEdit->geometry().bottom() + 1 + qMax(0, bottomMargin));
    if (isVisible())
        resize(size().expandedTo(minimumSizeHint()));
}

void TForm2::ShowMode(bool editable)
{
    SG1->SetEditable(editable);
    SG1->SetSelectedCellColor(editable ? SelectedEditCellColor
                                       : QApplication::palette().color(QPalette::Highlight));
    btnSave->setVisible(editable);
    btnEdit->setVisible(!editable);
}

void TForm2::FormShow()
{
    FitGridToContent();
    ShowMode(Tag == EditMode || Tag == NewMode);
    // Each showing starts at the phone number, the card's name in the list.
    SG1->setCurrentCell(PhoneNumberRow, ValueColumn);
}

void TForm2::btnEditClick()
{
    SG1->setFocus(); // the button goes; editing starts in the grid
    ShowMode(true);
    Tag = EditMode;
}

// Runs when the window closes. Losing activation to another window while
// open (an error dialog, another program) keeps the mode, so a failed save
// can be retried as the same edit.
void TForm2::FormDeactivate()
{
    Tag = ViewMode;
}

void TForm2::mnuBackClick()
{
    close();
}

void TForm2::SetValue(int row, const QString &text)
{
    SG1->SetCell(ValueColumn, row, text);
    m_shown[row] = false;
}

void TForm2::SetFieldsOf(const RecordLine &line)
{
    m_shownLine = line;
    for (int row = 0; row < RowCount; ++row) {
        SetValue(row, QString()); // a huge old value goes before the new one is made
        const QByteArrayView field = CardField(line, RowFieldNumber[row]);
        if (field.size() <= MaximumShownBytes) {
            SetValue(row, DisplayText(field));
        } else {
            // Kept once, in the line: the cell shows its start and makes the
            // whole text only to be edited or copied.
            const QByteArrayView start = Utf8Start(field, MaximumShownBytes);
            SG1->SetShortenedCell(ValueColumn, row, DisplayText(start), [this, row] {
                return DisplayText(CardField(m_shownLine, RowFieldNumber[row]));
            });
        }
        m_shown[row] = true;
    }
}

RecordFields TForm2::Fields() const
{
    RecordFields fields;
    for (int row = 0; row < RowCount; ++row) {
        const QByteArrayView shown = CardField(m_shownLine, RowFieldNumber[row]);
        if (m_shown[row] && SG1->IsShortened(ValueColumn, row)) {
            fields.Field(RowFieldNumber[row]) = shown.toByteArray(); // not edited
            continue;
        }
        const QString text = Value(row);
        fields.Field(RowFieldNumber[row]) =
            m_shown[row] && text == DisplayText(shown) ? shown.toByteArray() : text.toUtf8();
    }
    return fields;
}

// A comma, CR or LF would split the card when it is read back: says so
// and returns false.
bool TForm2::ValuesFitTheFile()
{
    for (int row = 0; row < RowCount; ++row) {
        if (SG1->IsShortened(ValueColumn, row))
            continue; // as read from the file, where it was one value
        const QString value = Value(row);
        if (value.contains(u',') || value.contains(u'\r') || value.contains(u'\n')) {
            QMessageBox::warning(this, windowTitle(),
                                 QStringLiteral("A %1 mező nem tartalmazhat vesszőt vagy "
                                                "sortörést.")
                                     .arg(QString::fromUtf8(FieldNames[row])));
            return false;
        }
    }
    return true;
}

void TForm2::btnSaveClick()
{
    if (!ValuesFitTheFile())
        return;
    const int i = Form1->SelectedIndex();
    const int replaced = Tag == EditMode ? i : -1;
    const RecordLine line = Fields().ToLine();
    SavedCard saved;
    try {
        saved = RecordList->SaveCard(line, replaced);
    } catch (const EDirectorySyncError &) {
        // The card is saved, only not yet known to survive a power cut: the
        // window goes on editing that card, so that Save again saves it again.
        Form1->SelectEntry(RecordList->IndexOf(line));
        Tag = EditMode;
        throw;
    }
    if (saved.outcome == SavedCard::AlreadyStored)
        return; // an equal card is stored already: the window stays open
    Form1->SelectEntry(saved.position);
    close();
}

// A save that leaves the window open (a refused value, a failed write, an
// equal card) goes back to the value, wherever a message or the way Ment
// was pressed left the focus: on the button, or on the menu bar, which an
// Alt press replayed late by the accessibility bridge (after Alt+M's
// shortcut was taken) switches to keyboard navigation. Once the window is
// active again the grid gets the focus and names its current cell.
void TForm2::ResumeEditingAfterSave()
{
    SG1->setFocus(Qt::OtherFocusReason);
}

void TForm2::showEvent(QShowEvent *event)
{
    SG1->setFocus(); // the window's active control
    Guarded(this, &TForm2::FormShow)();
    QDialog::showEvent(event);
}

void TForm2::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    Guarded(this, &TForm2::FormDeactivate)();
}
