#pragma once

#include <QByteArray>
#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

// Asks for the passphrase of a locked register (Unlock), or for a new one,
// typed twice (Set), which says plainly that a forgotten passphrase cannot
// be recovered. An empty passphrase, or two that differ, are refused in the
// dialog itself. The fields show no characters and give nothing to the
// clipboard (copy, cut and drag are off, as for any password field); input
// methods are told the text is sensitive. Keyboard-complete: Enter is OK,
// Escape is Cancel, Tab goes through the fields and buttons; every field is
// named by its label for a screen reader, and a refusal is read with the
// field it returns to.
class PassphraseDialog : public QDialog
{
    Q_OBJECT
public:
    enum class Purpose
    {
        Unlock,
        Set
    };
    explicit PassphraseDialog(Purpose purpose, QWidget *parent = nullptr);
    ~PassphraseDialog() override;

    // Unlock: the passphrase given was wrong; says so and asks again.
    void SayWrong();
    // The passphrase accepted, in UTF-8; the fields are emptied. The caller
    // keeps it in secret memory and wipes what it was given; what the
    // toolkit copied while it was typed cannot be wiped.
    QByteArray TakePassphrase();

    // The texts the dialog shows, for tests and the README.
    static QString WrongText();
    static QString EmptyText();
    static QString MismatchText();
    static QString NoRecoveryText();

private:
    void Submit();
    void Refuse(QLineEdit *field, const QString &why);

    Purpose m_purpose;
    QLineEdit *m_first = nullptr;
    QLineEdit *m_second = nullptr; // Set only
    QLabel *m_problem = nullptr;
    QDialogButtonBox *m_buttons = nullptr;
};
