/*
 * Builds a passphrase dialog in code, with one field for Unlock and two for Set, and keeps it open
 * until the input passes or the user cancels. OK runs Submit, which either accepts or hands a
 * reason to Refuse. After exec() returns Accepted, the caller takes the text with TakePassphrase;
 * if it proves wrong, SayWrong prepares the same dialog for another exec(). m_second stays null
 * for Unlock, so code that touches it must allow for that.
 */
#include "windows/passphrasedialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLineEdit *PassphraseField(QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password); // no copy, cut or drag either
    // Without ImhNoAutoUppercase an on-screen keyboard could capitalise the first letter,
    // unnoticed behind the hidden echo.
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                               Qt::ImhNoPredictiveText);
    field->setContextMenuPolicy(Qt::NoContextMenu);
    return field;
}

void Clear(QLineEdit *field)
{
    if (field)
        field->clear();
}

} // namespace

QString PassphraseDialog::WrongText()
{
    return QStringLiteral("Hibás jelmondat. Próbálja újra.");
}

QString PassphraseDialog::EmptyText()
{
    return QStringLiteral("A jelmondat nem lehet üres.");
}

QString PassphraseDialog::MismatchText()
{
    return QStringLiteral("A két jelmondat nem egyezik.");
}

QString PassphraseDialog::NoRecoveryText()
{
    return QStringLiteral("Ha elfelejti a jelmondatot, a kártyák semmiképp nem "
                          "állíthatók vissza: jegyezze fel biztos helyre.");
}

PassphraseDialog::PassphraseDialog(Purpose purpose, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_purpose(purpose)
{
    setWindowTitle(QStringLiteral("Chipnote"));
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(purpose == Purpose::Unlock
                                 ? QStringLiteral("A nyilvántartás jelmondattal zárolt.")
                                 : QStringLiteral("A kártyák jelmondattal zárolva lesznek."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto *form = new QFormLayout;
    m_first = PassphraseField(this);
    form->addRow(purpose == Purpose::Unlock ? QStringLiteral("&Jelmondat:")
                                            : QStringLiteral("Új &jelmondat:"),
                 m_first);
    if (purpose == Purpose::Set) {
        m_second = PassphraseField(this);
        form->addRow(QStringLiteral("Még &egyszer:"), m_second);
    }
    layout->addLayout(form);
    if (purpose == Purpose::Set) {
        auto *warning = new QLabel(NoRecoveryText(), this);
        warning->setWordWrap(true);
        layout->addWidget(warning);
        // A screen reader reads the warning with the first field, until Refuse replaces this
        // description with its reason.
        m_first->setAccessibleDescription(NoRecoveryText());
    }
    m_problem = new QLabel(this);
    m_problem->setWordWrap(true);
    m_problem->hide();
    layout->addWidget(m_problem);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
    m_buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Mégse"));
    layout->addWidget(m_buttons);
    // Goes to Submit, not straight to accept(), so that OK cannot close the dialog with unchecked
    // input.
    connect(m_buttons, &QDialogButtonBox::accepted, this, &PassphraseDialog::Submit);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_first->setFocus();
}

PassphraseDialog::~PassphraseDialog()
{
    // The fields are child widgets, deleted only after this body by the base class, so they can
    // still be emptied here.
    Clear(m_first);
    Clear(m_second);
}

void PassphraseDialog::Refuse(QLineEdit *field, const QString &why)
{
    m_problem->setText(why);
    m_problem->show();
    // Read with the field the focus returns to.
    field->setAccessibleDescription(why);
    field->setFocus();
}

void PassphraseDialog::Submit()
{
    // Tested first, since two empty fields would pass the comparison below as equal.
    if (m_first->text().isEmpty())
        return Refuse(m_first, EmptyText());
    if (m_second && m_second->text() != m_first->text()) {
        // Only the repetition is emptied: after "alma" and "alam" the user retypes just the
        // second.
        Clear(m_second);
        return Refuse(m_second, MismatchText());
    }
    accept();
}

void PassphraseDialog::SayWrong()
{
    Clear(m_first);
    // The dialog is closed at this point; the text appears with the next exec().
    Refuse(m_first, WrongText());
}

QByteArray PassphraseDialog::TakePassphrase()
{
    // Submit has already found both fields equal, so reading the first is enough.
    QByteArray taken = m_first->text().toUtf8();
    Clear(m_first);
    Clear(m_second);
    return taken;
}
