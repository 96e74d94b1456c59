#include "windows/stringgrid.h"

#include "windows/secretclipboard.h"
#include "windows/stringgridaccessible.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>

#include <limits>

namespace {

// The text a cell had when its editor opened; Escape brings it back.
constexpr char OriginalTextProperty[] = "originalText";
constexpr char EditedCellProperty[] = "editedCell";

class StringGridDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        editor->setProperty(OriginalTextProperty, index.data(Qt::EditRole));
        editor->setProperty(EditedCellProperty, QVariant::fromValue(QPersistentModelIndex(index)));
        // A screen reader names the open editor as it names the cell: by
        // its row's label.
        editor->setAccessibleName(index.model()->headerData(index.row(), Qt::Vertical).toString());
        // What the user types, cuts, pastes or undoes reaches the cell at
        // once; filling the editor (setText) is not an edit.
        if (auto *line = qobject_cast<QLineEdit *>(editor)) {
            line->installEventFilter(m_secretCopy);
            connect(line, &QLineEdit::textEdited, this, [this, line] {
                emit const_cast<StringGridDelegate *>(this)->commitData(line);
            });
        }
        return editor;
    }

    // The cell's text comes back to its open editor after each write-through;
    // setting it again would move the cursor to the end and clear the
    // editor's undo history, so an editor that already shows it is left alone.
    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *line = qobject_cast<QLineEdit *>(editor);
        if (line && !line->isVisible() && m_fillWhenShown) {
            m_unfilled = line; // see FillOpenedEditor
            return;
        }
        // 32767 characters by default: a longer value would be cut.
        if (line && line->maxLength() != std::numeric_limits<int>::max())
            line->setMaxLength(std::numeric_limits<int>::max());
        if (line && line->text() == index.data(Qt::EditRole).toString())
            return;
        QStyledItemDelegate::setEditorData(editor, index);
    }

    // An editor opened without a key to type into it is filled once it has
    // been shown and given the focus: a screen reader then hears of the
    // editor (named by its row) before its text, which it would otherwise
    // take for the editor's arrival and then pass over the focus event.
    void FillWhenShown(bool later) { m_fillWhenShown = later; }
    void FillOpenedEditor()
    {
        QLineEdit *line = m_unfilled;
        m_unfilled = nullptr;
        if (!line)
            return;
        const QModelIndex cell = line->property(EditedCellProperty).value<QPersistentModelIndex>();
        if (!cell.isValid())
            return;
        setEditorData(line, cell);
        line->selectAll(); // as the view selects a freshly filled editor's text
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        QStyleOptionViewItem shown = option;
        initStyleOption(&shown, index);
        // Only what fits the cell is laid out and drawn: four characters a
        // pixel is more than any font shows.
        const qsizetype room = 4 * qsizetype(qMax(1, option.rect.width()));
        if (shown.text.size() > room) {
            shown.text.truncate(room);
            if (shown.text.back().isHighSurrogate())
                shown.text.chop(1);
        }
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &shown, painter, widget);
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->state &= ~QStyle::State_HasFocus; // no focus rectangle
    }

private:
    SecretCopyFilter *m_secretCopy = new SecretCopyFilter(this);
    bool m_fillWhenShown = false;
    mutable QPointer<QLineEdit> m_unfilled;
};

// A cell that keeps only the start of its text (StringGrid::SetShortenedCell).
// Qt's cells show their edit text; this one shows its start and makes the
// whole text when asked for it to edit.
class ShortenedCell : public QTableWidgetItem
{
public:
    ShortenedCell(const QString &shown, std::function<QString()> whole)
        : QTableWidgetItem(shown), m_whole(std::move(whole))
    {
    }

    QVariant data(int role) const override
    {
        if (role == Qt::EditRole && m_whole)
            return m_whole();
        return QTableWidgetItem::data(role);
    }
    void setData(int role, const QVariant &value) override
    {
        if (role == Qt::EditRole || role == Qt::DisplayRole)
            m_whole = nullptr; // holds its whole text from now on
        QTableWidgetItem::setData(role, value);
    }
    bool Shortened() const { return bool(m_whole); }

private:
    std::function<QString()> m_whole;
};

} // namespace

StringGrid::StringGrid(QWidget *parent) : QTableWidget(parent)
{
    static const bool accessibleAsTable = [] {
        QAccessible::installFactory(StringGridAccessibleFactory);
        return true;
    }();
    Q_UNUSED(accessibleAsTable);
    setItemDelegate(new StringGridDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    SetEditable(false);
}

void StringGrid::SetFixedColumns(int count)
{
    m_fixedColumns = count;
    for (int row = 0; row < rowCount(); ++row)
        for (int column = 0; column < columnCount(); ++column)
            ApplyCellFlags(column, row);
}

void StringGrid::SetEditable(bool editable)
{
    const bool changed = editable != m_editable;
    m_editable = editable;
    setEditTriggers(editable
                        ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked
                        : QAbstractItemView::NoEditTriggers);
    for (int row = 0; row < rowCount(); ++row)
        for (int column = 0; column < columnCount(); ++column)
            ApplyCellFlags(column, row);
    if (changed)
        AnnounceModeChange();
}

// Each value cell's editable and read-only states flip; the current cell is
// announced again, so a screen reader says the new state where the user is.
void StringGrid::AnnounceModeChange()
{
    if (!QAccessible::isActive())
        return;
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(this);
    QAccessibleTableInterface *table = grid ? grid->tableInterface() : nullptr;
    if (!table)
        return;
    QAccessible::State flipped;
    flipped.editable = true;
    flipped.readOnly = true;
    for (int row = 0; row < rowCount(); ++row) {
        for (int column = m_fixedColumns; column < columnCount(); ++column) {
            QAccessibleStateChangeEvent event(table->cellAt(row, column), flipped);
            QAccessible::updateAccessibility(&event);
        }
    }
    RenewGridCells(this);
    AnnounceCurrentItem(this);
}

void StringGrid::SetSelectedCellColor(const QColor &color)
{
    QPalette colors = palette();
    colors.setColor(QPalette::Active, QPalette::Highlight, color);
    colors.setColor(QPalette::Inactive, QPalette::Highlight, color);
    setPalette(colors);
}

QColor StringGrid::SelectedCellColor() const
{
    return palette().color(QPalette::Active, QPalette::Highlight);
}

QString StringGrid::Cell(int column, int row) const
{
    const QTableWidgetItem *cell = item(row, column);
    return cell ? cell->data(Qt::EditRole).toString() : QString();
}

QString StringGrid::ShownCell(int column, int row) const
{
    const QTableWidgetItem *cell = item(row, column);
    return cell ? cell->text() : QString();
}

void StringGrid::SetShortenedCell(int column, int row, const QString &shown,
                                  std::function<QString()> whole)
{
    setItem(row, column, new ShortenedCell(shown, std::move(whole)));
    ApplyCellFlags(column, row);
}

bool StringGrid::IsShortened(int column, int row) const
{
    const auto *cell = dynamic_cast<const ShortenedCell *>(item(row, column));
    return cell && cell->Shortened();
}

void StringGrid::SetCell(int column, int row, const QString &text)
{
    if (QTableWidgetItem *cell = item(row, column)) {
        cell->setText(text);
        return;
    }
    setItem(row, column, new QTableWidgetItem(text));
    ApplyCellFlags(column, row);
}

void StringGrid::ApplyCellFlags(int column, int row)
{
    QTableWidgetItem *cell = item(row, column);
    if (!cell) {
        cell = new QTableWidgetItem();
        setItem(row, column, cell);
    }
    Qt::ItemFlags flags = Qt::ItemIsEnabled;
    if (column >= m_fixedColumns) {
        flags |= Qt::ItemIsSelectable;
        if (m_editable)
            flags |= Qt::ItemIsEditable;
    }
    cell->setFlags(flags);
}

void StringGrid::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        const QModelIndex current = currentIndex();
        if (current.isValid())
            SecretClipboard::Copy(current.data(Qt::EditRole).toString()); // the whole text
        event->accept();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

void StringGrid::focusInEvent(QFocusEvent *event)
{
    QTableWidget::focusInEvent(event);
    AnnounceCurrentItemAfterFocus(this);
}

void StringGrid::changeEvent(QEvent *event)
{
    QTableWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && hasFocus())
        AnnounceCurrentItemAfterActivation(this);
}

bool StringGrid::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    auto *delegate = dynamic_cast<StringGridDelegate *>(itemDelegate());
    if (!delegate)
        return QTableWidget::edit(index, trigger, event);
    // A typed key goes into the filled editor, replacing its text.
    delegate->FillWhenShown(trigger != AnyKeyPressed);
    const bool editing = QTableWidget::edit(index, trigger, event);
    delegate->FillWhenShown(false);
    delegate->FillOpenedEditor();
    return editing;
}

void StringGrid::closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint)
{
    // Edits are written through as typed, so cancelling must undo them.
    const QModelIndex edited = editor->property(EditedCellProperty).value<QPersistentModelIndex>();
    if (hint == QAbstractItemDelegate::RevertModelCache && edited.isValid())
        model()->setData(edited, editor->property(OriginalTextProperty));
    QTableWidget::closeEditor(editor, hint);
}

void StringGrid::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    if (current.isValid() && current.column() < m_fixedColumns) {
        const QModelIndex replacement = model()->index(current.row(), m_fixedColumns);
        if (replacement.isValid()) {
            setCurrentIndex(replacement);
            return;
        }
    }
    QTableWidget::currentChanged(current, previous);
}

QModelIndex StringGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex target = QTableWidget::moveCursor(action, modifiers);
    if (!target.isValid() || target.column() >= m_fixedColumns)
        return target;
    return model()->index(target.row(), m_fixedColumns);
}

QItemSelectionModel::SelectionFlags StringGrid::selectionCommand(const QModelIndex &index,
                                                                 const QEvent *event) const
{
    if (!index.isValid() || index.column() < m_fixedColumns)
        return QItemSelectionModel::NoUpdate;
    const QItemSelectionModel::SelectionFlags command =
        QTableWidget::selectionCommand(index, event);
    if (command & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle))
        return QItemSelectionModel::NoUpdate;
    return command;
}
