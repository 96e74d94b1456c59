#pragma once

#include <QColor>
#include <QTableWidget>

#include <functional>

// A grid of strings with fixed (label) columns on the left: a fixed cell
// never becomes current, selected or edited; editing of the other cells is
// switched as a whole; the current cell is the selected one, drawn in a
// selected-cell colour without a focus rectangle. An open cell editor writes every keystroke
// through to its cell, so the cell always holds the text typed so far;
// Escape in the editor brings back the text the cell had before. Copied
// text is marked as a secret (SecretClipboard).
class StringGrid : public QTableWidget
{
    Q_OBJECT
public:
    explicit StringGrid(QWidget *parent = nullptr);

    void SetFixedColumns(int count);
    int FixedColumns() const { return m_fixedColumns; }

    void SetEditable(bool editable);
    bool Editable() const { return m_editable; }

    void SetSelectedCellColor(const QColor &color);
    QColor SelectedCellColor() const;

    // The cell's whole text, and the part of it the cell shows.
    QString Cell(int column, int row) const;
    QString ShownCell(int column, int row) const;
    void SetCell(int column, int row, const QString &text);
    // A text too long to keep twice: the cell keeps only the start it shows
    // and asks `whole` for the whole text when it is edited, copied or read
    // with Cell. Setting or editing the cell's text ends this.
    void SetShortenedCell(int column, int row, const QString &shown,
                          std::function<QString()> whole);
    bool IsShortened(int column, int row) const;

protected:
    // Copy puts the current cell's text on the clipboard as a secret.
    void keyPressEvent(QKeyEvent *event) override;
    // Gaining the focus, the grid names its current cell to a screen reader.
    void focusInEvent(QFocusEvent *event) override;
    // Its window active again, the grid names its current cell once more.
    void changeEvent(QEvent *event) override;
    // An editor opened without a typed key gets its text once it has the
    // focus, so a screen reader names it before reading its text.
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    // A move that would end on a fixed cell ends on its row's value instead.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    // The selection follows the current value cell only: a press or drag on
    // a fixed cell, or a Ctrl+click, never takes it away.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event) const override;

private:
    void ApplyCellFlags(int column, int row);
    void AnnounceModeChange();

    int m_fixedColumns = 0;
    bool m_editable = false;
};
