#pragma once

#include "ui_UnitMessage.h"

#include <QDialog>

// The about window: the product's name and version. A dialog over the list
// window, without minimise or maximise buttons.
class TfrmMessage : public QDialog, public Ui::TfrmMessage
{
    Q_OBJECT
public:
    explicit TfrmMessage(QWidget *parent = nullptr);

    // The seven lines of the about text, separated by CR LF.
    static QString AboutText();

protected:
    // Escape, Enter, Return and Space close it, as they would its OK button.
    void keyPressEvent(QKeyEvent *event) override;
};

extern TfrmMessage *frmMessage;

// The about window, made on first use (the list's first paint does without
// it), modal over the list window.
TfrmMessage *MessageWindow();
