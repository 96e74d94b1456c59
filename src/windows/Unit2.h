#pragma once

#include "record/recordline.h"
#include "ui_Unit2.h"

#include <QDialog>

// The record window: one card as a grid of labels and values, viewed,
// edited or entered new, and saved into the store, the list and the file.
class TForm2 : public QDialog, public Ui::TForm2
{
    Q_OBJECT
public:
    // The window's mode, held in Tag.
    enum RecordWindowMode
    {
        ViewMode = 0,
        EditMode = 1,
        NewMode = 2
    };
    static constexpr int RowCount = 6;
    static constexpr int ValueColumn = 1;

    explicit TForm2(QWidget *parent = nullptr);

    // Event handlers, wired in the constructor and the show and hide events;
    // each runs through Guarded.
    void FormCreate();
    void FormShow();
    void FormDeactivate();
    void btnEditClick();
    void btnSaveClick();
    void mnuBackClick();

    // The value column: row 0 SIM number, row 1 phone number, rows 2-5
    // PIN1, PIN2, PUK1, PUK2.
    void SetValue(int row, const QString &text);
    QString Value(int row) const { return SG1->Cell(ValueColumn, row); }
    // Shows the values of a card line, fields 1-5 in rows 1-5 and field 6 in
    // row 0. Fields() gives back the bytes of each value the user has not
    // changed exactly as they were, whatever their encoding; a changed value
    // is the UTF-8 of its text. The line is shared, not copied.
    void SetFieldsOf(const RecordLine &line);
    void SetFields(const RecordFields &fields) { SetFieldsOf(fields.ToLine()); }
    RecordFields Fields() const;

    int Tag = ViewMode;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void ShowMode(bool editable);
    bool ValuesFitTheFile();
    void FitGridToContent();
    void ResumeEditingAfterSave();

    // The line shown by SetFieldsOf; a row's value comes from it until
    // SetValue replaces it.
    RecordLine m_shownLine;
    bool m_shown[RowCount] = {};
};

extern TForm2 *Form2;

// The record window, made on first use (the list's first paint does without
// it), modal over the list window.
TForm2 *RecordWindow();
