/*
 * Lets assistive technology read a StringGrid, and the line editor open in one of its cells,
 * through Qt's accessibility interfaces. Qt calls the factory, which picks an interface by the
 * kind of object. The grid's interface makes its children only when asked for by index and
 * remembers their ids in a hash, while a child keeps just the grid and its place and reads text
 * and state afresh. The announcing functions send focus events that name a child by index, so the
 * child must be fetched with cellAt before indexOfChild can find it. Changes of structure and
 * RenewGridCells empty the hash.
 */
#include "windows/stringgridaccessible.h"

#include "windows/stringgrid.h"

#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace {

// Long enough for the window's activation to reach the accessibility bus
// before the announcement that follows it.
constexpr int AfterActivationMs = 150;

// Children are numbered as the item views number them in their events:
// row by row, each row led by its header, below a row of column headers.
struct GridPlace
{
    int row = -1;    // -1: the column headers' row
    int column = -1; // -1: the row headers' column
};

// The inverse of IndexOf. In a grid of 3 columns the width is 4, so index 6 gives row 6 / 4 - 1 =
// 0 and column 6 % 4 - 1 = 1, while index 0 gives -1, -1, the corner.
GridPlace PlaceOf(const StringGrid *grid, int index)
{
    const int width = grid->columnCount() + 1;
    return {index / width - 1, index % width - 1};
}

// With 3 columns, row 0 and column 1 give 1 * 4 + 1 + 1 = 6. The result depends on the present
// column count, so an index kept from before a change of columns would point to another place.
int IndexOf(const StringGrid *grid, GridPlace place)
{
    return (place.row + 1) * (grid->columnCount() + 1) + place.column + 1;
}

// A cell, a header or the corner of a StringGrid.
class GridChildAccessible : public QAccessibleInterface, public QAccessibleTableCellInterface
{
public:
    GridChildAccessible(StringGrid *grid, GridPlace place) : m_grid(grid), m_place(place) {}

    bool isValid() const override
    {
        // m_grid turns null when the grid is destroyed. Only the upper bounds are tested, because
        // -1 is a proper place for a header and child() admits no index below 0.
        return m_grid && m_place.row < m_grid->rowCount() && m_place.column < m_grid->columnCount();
    }
    // A child has no QObject of its own, so events about it are sent for the grid with a child
    // index.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_grid->window()->windowHandle(); }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // Headers and the corner inherit the cell interface too, but must not offer it: their row
        // or column is -1.
        if (type == QAccessible::TableCellInterface && IsCell())
            return static_cast<QAccessibleTableCellInterface *>(this);
        return nullptr;
    }

    QAccessible::Role role() const override
    {
        if (IsCell())
            return QAccessible::Cell;
        if (m_place.row >= 0)
            return QAccessible::RowHeader;
        // Row -1 is left here: with a column it is a column header, without one the corner.
        return m_place.column >= 0 ? QAccessible::ColumnHeader : QAccessible::Pane;
    }
    QAccessible::State state() const override;
    QString text(QAccessible::Text type) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;

    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(m_grid.data());
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    // table cell
    bool isSelected() const override { return IsCell() && CellItem() && CellItem()->isSelected(); }
    QList<QAccessibleInterface *> columnHeaderCells() const override { return {}; }
    // Made for the caller, as the item views' cells make theirs.
    QList<QAccessibleInterface *> rowHeaderCells() const override
    {
        return {new GridChildAccessible(m_grid, {m_place.row, -1})};
    }
    int columnIndex() const override { return m_place.column; }
    int rowIndex() const override { return m_place.row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override { return parent(); }

private:
    bool IsCell() const { return m_place.row >= 0 && m_place.column >= 0; }
    // QTableWidget takes the row first, StringGrid's own methods the column first; keep the two
    // orders apart when editing here.
    QTableWidgetItem *CellItem() const { return m_grid->item(m_place.row, m_place.column); }

    QPointer<StringGrid> m_grid;
    GridPlace m_place;
};

QAccessible::State GridChildAccessible::state() const
{
    QAccessible::State state;
    // Headers and the corner report an empty state, and everything below may rely on a real cell.
    if (!IsCell())
        return state;
    // Label columns are cells that can't be focused, selected or edited, in step with the flags
    // StringGrid::ApplyCellFlags gives them. With one fixed column, column 0 is always read-only
    // and column 1 follows Editable().
    const bool value = m_place.column >= m_grid->FixedColumns();
    state.focusable = value;
    state.selectable = value;
    state.selected = isSelected();
    state.focused = value && m_grid->hasFocus() && m_grid->currentRow() == m_place.row &&
                    m_grid->currentColumn() == m_place.column;
    state.editable = value && m_grid->Editable();
    // Kept the exact opposite of editable, as StringGrid::AnnounceModeChange reports both as
    // flipped together.
    state.readOnly = !state.editable;
    // Both rectangles are in viewport coordinates. A cell scrolled partly out of view still
    // intersects and counts as visible.
    state.invisible = !m_grid->viewport()->rect().intersects(m_grid->visualItemRect(CellItem()));
    return state;
}

QString GridChildAccessible::text(QAccessible::Text type) const
{
    if (type != QAccessible::Name || !isValid())
        return {};
    // The shown text, not Cell: for a shortened cell this is the start it keeps, so reading a name
    // never has the whole text made.
    if (IsCell())
        return m_grid->ShownCell(m_place.column, m_place.row);
    if (m_place.row >= 0)
        return m_grid->model()->headerData(m_place.row, Qt::Vertical).toString();
    if (m_place.column >= 0)
        return m_grid->model()->headerData(m_place.column, Qt::Horizontal).toString();
    return {};
}

QRect GridChildAccessible::rect() const
{
    if (!isValid())
        return {};
    if (IsCell()) {
        const QRect cell = m_grid->visualItemRect(CellItem());
        // The item's rectangle is relative to the viewport, while accessibility wants screen
        // coordinates; only the corner point needs mapping, the size stays.
        return {m_grid->viewport()->mapToGlobal(cell.topLeft()), cell.size()};
    }
    const QHeaderView *header =
        m_place.row >= 0 ? m_grid->verticalHeader() : m_grid->horizontalHeader();
    const int section = m_place.row >= 0 ? m_place.row : m_place.column;
    // A negative section means the corner, which has no rectangle, and neither has a header that
    // is hidden.
    if (section < 0 || header->isHidden())
        return {};
    // The section's position already takes scrolling into account. It runs along the header's own
    // direction, and the other side spans the header's full width or height.
    const QRect shown = header->orientation() == Qt::Vertical
                            ? QRect(0, header->sectionViewportPosition(section), header->width(),
                                    header->sectionSize(section))
                            : QRect(header->sectionViewportPosition(section), 0,
                                    header->sectionSize(section), header->height());
    return {header->viewport()->mapToGlobal(shown.topLeft()), shown.size()};
}

// The grid's own interface. It hands out one lasting object for each place, so a screen reader
// meets the same object when it asks again, until ForgetChildren runs.
class StringGridAccessible : public QAccessibleWidget, public QAccessibleTableInterface
{
public:
    explicit StringGridAccessible(StringGrid *grid) : QAccessibleWidget(grid, QAccessible::Table) {}
    // The children are registered with Qt separately and would stay registered after the grid's
    // interface has gone.
    ~StringGridAccessible() override { ForgetChildren(); }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    int childCount() const override
    {
        // Headers and the corner count as well: 2 rows and 3 columns make 3 * 4 = 12 children.
        return (Grid()->rowCount() + 1) * (Grid()->columnCount() + 1);
    }
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // Looks the child up by its registered id, searching the hash by value. A child that did
        // not come from child(), or was forgotten since, gives -1.
        const int index =
            m_children.key(QAccessible::uniqueId(const_cast<QAccessibleInterface *>(child)), -1);
        return index;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // indexAt expects viewport coordinates. A point over no cell yields null.
        const QPoint inside = Grid()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = Grid()->indexAt(inside);
        return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        const QModelIndex current = Grid()->currentIndex();
        return current.isValid() ? cellAt(current.row(), current.column()) : nullptr;
    }

    // table
    QAccessibleInterface *cellAt(int row, int column) const override
    {
        // Rows and columns count from 0 at the first cell, and IndexOf steps over the headers:
        // cell 0, 0 of a 3-column grid is child 5.
        return child(IndexOf(Grid(), {row, column}));
    }
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QString columnDescription(int column) const override
    {
        return Grid()->model()->headerData(column, Qt::Horizontal).toString();
    }
    QString rowDescription(int row) const override
    {
        return Grid()->model()->headerData(row, Qt::Vertical).toString();
    }
    int columnCount() const override { return Grid()->columnCount(); }
    int rowCount() const override { return Grid()->rowCount(); }
    int selectedCellCount() const override { return int(Grid()->selectedItems().size()); }
    QList<QAccessibleInterface *> selectedCells() const override;
    // Selection goes cell by cell, so no row or column is reported as selected, and requests to
    // select or unselect one are refused with false.
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // Cells are known by their place: only a change of places forgets them.
    void modelChange(QAccessibleTableModelChangeEvent *event) override
    {
        // Children read their text live, so changed data needs nothing. Inserted or removed rows
        // and columns, or a reset, can give an index another meaning, so the hash must not survive
        // them.
        if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged)
            ForgetChildren();
    }

    // Deletes the child objects themselves: a pointer got from child() or cellAt() before this
    // call must not be used after it.
    void ForgetChildren()
    {
        for (QAccessible::Id id : std::as_const(m_children))
            QAccessible::deleteAccessibleInterface(id);
        m_children.clear();
    }

private:
    StringGrid *Grid() const { return static_cast<StringGrid *>(widget()); }

    // From child index to registered id. Mutable because child() is const yet fills it on first
    // use.
    mutable QHash<int, QAccessible::Id> m_children;
};

QAccessibleInterface *StringGridAccessible::child(int index) const
{
    if (index < 0 || index >= childCount())
        return nullptr;
    if (const auto known = m_children.constFind(index); known != m_children.constEnd())
        return QAccessible::accessibleInterface(*known);
    auto *created = new GridChildAccessible(Grid(), PlaceOf(Grid(), index));
    // Registering hands the object to Qt's accessibility cache, which owns it from then on; only
    // the id is kept here, for ForgetChildren to delete it by.
    m_children.insert(index, QAccessible::registerAccessibleInterface(created));
    return created;
}

QList<QAccessibleInterface *> StringGridAccessible::selectedCells() const
{
    QList<QAccessibleInterface *> cells;
    for (const QTableWidgetItem *item : Grid()->selectedItems())
        cells.append(cellAt(item->row(), item->column()));
    return cells;
}

} // namespace

namespace {

// A value's open editor as assistive technology reads it. Qt's own reading
// of a line editor gives every character an empty run of text attributes,
// and Orca, which joins the runs, then leaves the last character out of
// the line it speaks ("111 selected" for 1111): here the whole text is one
// run. The rest reads as Qt reads a line editor.
class CellEditorAccessible : public QAccessibleWidget,
                             public QAccessibleTextInterface,
                             public QAccessibleEditableTextInterface
{
public:
    explicit CellEditorAccessible(QLineEdit *editor)
        : QAccessibleWidget(editor, QAccessible::EditableText)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        // The name comes from the base class, which finds the row's label that the delegate set as
        // the editor's accessible name.
        return kind == QAccessible::Value ? Editor()->text() : QAccessibleWidget::text(kind);
    }
    void setText(QAccessible::Text kind, const QString &text) override
    {
        if (kind == QAccessible::Value)
            Editor()->setText(text);
        else
            QAccessibleWidget::setText(kind, text);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !Editor()->isReadOnly();
        state.readOnly = Editor()->isReadOnly();
        state.selectableText = true;
        state.focusable = true;
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        // A line editor has at most one selection, number 0. For another number, or with nothing
        // selected, the caller gets the empty range 0 to 0 set above.
        if (selectionIndex != 0 || !Editor()->hasSelectedText())
            return;
        *startOffset = Editor()->selectionStart();
        *endOffset = Editor()->selectionEnd();
    }
    int selectionCount() const override { return Editor()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        // There is no second selection to add, so this replaces the present one.
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            Editor()->deselect();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        // QLineEdit wants a start and a length, not an end: offsets 2 to 5 become start 2, length
        // 3.
        if (selectionIndex == 0)
            Editor()->setSelection(startOffset, endOffset - startOffset);
    }
    int cursorPosition() const override { return Editor()->cursorPosition(); }
    void setCursorPosition(int position) override { Editor()->setCursorPosition(position); }
    QString text(int startOffset, int endOffset) const override
    {
        return Editor()->text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(Editor()->text().size()); }
    QRect characterRect(int offset) const override
    {
        const QString text = Editor()->text();
        const QFontMetrics metrics(Editor()->font());
        const QRect contents = Editor()->contentsRect();
        const int left = contents.left() + metrics.horizontalAdvance(text.left(offset));
        // Just past the last character there is nothing to measure, so the rectangle there has no
        // width but still marks the position.
        const int width = offset < text.size() ? metrics.horizontalAdvance(text.at(offset)) : 0;
        return QRect(Editor()->mapToGlobal(QPoint(left, contents.top())),
                     QSize(width, contents.height()));
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        return Editor()->cursorPositionAt(Editor()->mapFromGlobal(point));
    }
    void scrollToSubstring(int, int) override {}
    // Whatever offset is asked for, the run returned covers all the text: 0 to 4 for 1111.
    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

    void deleteText(int startOffset, int endOffset) override
    {
        replaceText(startOffset, endOffset, {});
    }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }
    // Deleting and inserting both come here, as a replacement by nothing and a replacement of an
    // empty range. The end offset is exclusive: replacing 1 to 3 of 1111 with x gives 1x1.
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        QString value = Editor()->text();
        value.replace(startOffset, endOffset - startOffset, text);
        Editor()->setText(value);
    }

private:
    QLineEdit *Editor() const { return static_cast<QLineEdit *>(widget()); }
};

// Item views parent their editors to the viewport, whose parent is the view, hence the two steps
// up. A line editor elsewhere in the program fails one of them and keeps Qt's own interface.
bool IsCellEditor(QObject *object)
{
    auto *editor = qobject_cast<QLineEdit *>(object);
    QWidget *viewport = editor ? editor->parentWidget() : nullptr;
    return viewport && qobject_cast<StringGrid *>(viewport->parentWidget());
}

} // namespace

QAccessibleInterface *StringGridAccessibleFactory(const QString &, QObject *object)
{
    if (auto *grid = qobject_cast<StringGrid *>(object))
        return new StringGridAccessible(grid);
    if (IsCellEditor(object))
        return new CellEditorAccessible(static_cast<QLineEdit *>(object));
    // Null tells Qt that this factory doesn't handle the object, so it goes on to its other ones.
    return nullptr;
}

void AnnounceCurrentItemAfterFocus(QAbstractItemView *view)
{
    // Queued, so it runs after the focus event now being handled. With the view as context, the
    // call is dropped if the view is destroyed first.
    QMetaObject::invokeMethod(
        view, [view] { AnnounceCurrentItem(view); }, Qt::QueuedConnection);
}

void AnnounceCurrentItem(QAbstractItemView *view)
{
    const QModelIndex current = view->currentIndex();
    // Checked here and not by the callers, since the delayed ones arrive when the focus may
    // already have moved on.
    if (!QAccessible::isActive() || !current.isValid() || !view->hasFocus())
        return;
    QAccessibleInterface *viewInterface = QAccessible::queryAccessibleInterface(view);
    QAccessibleTableInterface *table = viewInterface ? viewInterface->tableInterface() : nullptr;
    // Fetching the cell also registers it in the grid's hash, which indexOfChild below depends on.
    QAccessibleInterface *item = table ? table->cellAt(current.row(), current.column()) : nullptr;
    if (!item)
        return;
    QAccessibleEvent focus(view, QAccessible::Focus);
    focus.setChild(viewInterface->indexOfChild(item));
    QAccessible::updateAccessibility(&focus);
}

void AnnounceCurrentItemAfterActivation(QAbstractItemView *view)
{
    QTimer::singleShot(AfterActivationMs, view, [view] {
        // The window may have lost activation again during the wait; the focus itself is checked
        // by AnnounceCurrentItem.
        if (view->isActiveWindow())
            AnnounceCurrentItem(view);
    });
}

void RenewGridCells(StringGrid *grid)
{
    // With no assistive technology listening, the query below would only build an interface for
    // nobody.
    if (!QAccessible::isActive())
        return;
    QAccessibleInterface *grids = QAccessible::queryAccessibleInterface(grid);
    // The next request for a cell makes and registers a new object, so call this before
    // AnnounceCurrentItem, as AnnounceModeChange does.
    if (auto *table = dynamic_cast<StringGridAccessible *>(grids))
        table->ForgetChildren();
}
