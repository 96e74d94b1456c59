/*
 * Drives a real PassphraseDialog with simulated key events and checks its result, visible labels,
 * focus, clipboard and accessibility texts. Each test function builds its own dialog on the stack
 * and waits until the window is exposed before typing, so no dialog state passes between tests.
 * The private helpers type text, find the line edits and collect the label texts on screen.
 * Expected messages come from the dialog's own static functions, while the field names are spelled
 * out here.
 */
#include "windows/passphrasedialog.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

// The passphrase dialog as the keyboard drives it: what it accepts, what it
// refuses and says, and what it gives away (nothing).
class TestPassphraseDialog : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs this with the slot of the same name by its _data suffix and runs that slot
    // once per row.
    void setAcceptsOnlyTheSamePassphraseTwice_data();
    void setAcceptsOnlyTheSamePassphraseTwice();
    void unlockSaysAWrongPassphraseAndAsksAgain();
    void escapeCancels();
    void fieldsGiveNothingToTheClipboard();
    void fieldsAreNamedForAScreenReader();

private:
    // Typed key by key; QTest::keyClicks takes ASCII only.
    static void Type(QWidget *widget, const QString &text)
    {
        // The key code is Key_unknown, so the character reaches the field only as the event's
        // text, which is how é or ő gets through. One event is sent per UTF-16 unit.
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    // Callers rely on the order: index 0 must be the first passphrase field and index 1 its
    // repetition.
    static QList<QLineEdit *> Fields(PassphraseDialog &dialog)
    {
        return dialog.findChildren<QLineEdit *>();
    }
    static QString Shown(PassphraseDialog &dialog)
    {
        QStringList texts;
        for (QLabel *label : dialog.findChildren<QLabel *>()) {
            // isVisible() is also false while the dialog itself is hidden, so this yields an empty
            // string unless the dialog is showing.
            if (label->isVisible())
                texts << label->text();
        }
        return texts.join(u'\n');
    }
};

void TestPassphraseDialog::setAcceptsOnlyTheSamePassphraseTwice_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("said");
    QTest::newRow("the same twice") << "négy PIN kód"
                                    << "négy PIN kód" << true << QString();
    QTest::newRow("empty") << ""
                           << "" << false << PassphraseDialog::EmptyText();
    // Here the entries are both empty-first and different; the empty message must win over the
    // mismatch one.
    QTest::newRow("empty, second typed") << ""
                                         << "x" << false << PassphraseDialog::EmptyText();
    // The entries differ only in ó against o, so a comparison that ignored accents would fail this
    // row.
    QTest::newRow("differ") << "négy PIN kód"
                            << "négy PIN kod" << false << PassphraseDialog::MismatchText();
    QTest::newRow("second cut short") << "abcdef"
                                      << "abcde" << false << PassphraseDialog::MismatchText();
}

void TestPassphraseDialog::setAcceptsOnlyTheSamePassphraseTwice()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, accepted);
    QFETCH(QString, said);
    PassphraseDialog dialog(PassphraseDialog::Purpose::Set);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(Shown(dialog).contains(PassphraseDialog::NoRecoveryText()));
    const QList<QLineEdit *> fields = Fields(dialog);
    QCOMPARE(fields.size(), 2);
    // The user can type at once, without clicking. Later keys go to whichever widget has focus, so
    // the tab order is tested too.
    QCOMPARE(QApplication::focusWidget(), fields[0]);
    Type(fields[0], first);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), fields[1]);
    Type(fields[1], second);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // A new dialog's result is already Rejected, so for refused rows the visibility check is what
    // proves that it stayed open.
    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    QCOMPARE(dialog.isVisible(), !accepted);
    if (accepted) {
        // Taking the passphrase must also empty the fields, which the loop checks while the dialog
        // still exists.
        QCOMPARE(dialog.TakePassphrase(), first.toUtf8());
        for (QLineEdit *field : fields)
            QVERIFY(field->text().isEmpty());
        return;
    }
    QVERIFY2(Shown(dialog).contains(said), qPrintable(Shown(dialog)));
    // The refusal is read with the field the focus went back to.
    QVERIFY(QApplication::focusWidget() == fields[0] || QApplication::focusWidget() == fields[1]);
    QCOMPARE(QApplication::focusWidget()->accessibleDescription(), said);
}

void TestPassphraseDialog::unlockSaysAWrongPassphraseAndAsksAgain()
{
    PassphraseDialog dialog(PassphraseDialog::Purpose::Unlock);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(!Shown(dialog).contains(PassphraseDialog::NoRecoveryText()));
    const QList<QLineEdit *> fields = Fields(dialog);
    QCOMPARE(fields.size(), 1);
    Type(fields[0], "rossz");
    QTest::keyClick(fields[0], Qt::Key_Return);
    // Any typed text is accepted here, even a wrong one; the verdict comes later from the caller
    // through SayWrong().
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.TakePassphrase(), QByteArray("rossz"));
    // Asked again, as the program does after a wrong one.
    dialog.SayWrong();
    // The same dialog is reused, and it must be showing again before Shown() can find the message.
    dialog.show();
    QVERIFY(Shown(dialog).contains(PassphraseDialog::WrongText()));
    QVERIFY(fields[0]->text().isEmpty());
    // This asks the dialog for its own focus child, which doesn't depend on the window being
    // active again.
    QCOMPARE(dialog.focusWidget(), fields[0]);
    Type(fields[0], "jó");
    // Key_Enter is the keypad key, where the first attempt used Key_Return. Text left from that
    // attempt would make the result "rosszjó".
    QTest::keyClick(fields[0], Qt::Key_Enter);
    QCOMPARE(dialog.TakePassphrase(), QString("jó").toUtf8());
}

void TestPassphraseDialog::escapeCancels()
{
    PassphraseDialog dialog(PassphraseDialog::Purpose::Unlock);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Type(Fields(dialog)[0], "félig");
    QTest::keyClick(Fields(dialog)[0], Qt::Key_Escape);
    // Rejected is also the initial result, so only the hidden window shows that Escape closed the
    // dialog.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
}

void TestPassphraseDialog::fieldsGiveNothingToTheClipboard()
{
    PassphraseDialog dialog(PassphraseDialog::Purpose::Set);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // A known text is put there first, so that a copy or cut which got through would replace it
    // and be noticed.
    QApplication::clipboard()->setText(QStringLiteral("előtte"));
    for (QLineEdit *field : Fields(dialog)) {
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QVERIFY(field->inputMethodHints() & Qt::ImhSensitiveData);
        field->setFocus();
        Type(field, "titok");
        QVERIFY(!field->displayText().contains(u't'));
        // Without selecting everything first, copy and cut would have nothing to act on and the
        // check would pass for no reason.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("előtte"));
    }
}

void TestPassphraseDialog::fieldsAreNamedForAScreenReader()
{
    PassphraseDialog dialog(PassphraseDialog::Purpose::Set);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QStringList names;
    for (QLineEdit *field : Fields(dialog)) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
        QVERIFY(accessible);
        names << accessible->text(QAccessible::Name);
    }
    // The list comparison fixes both wording and order, so changing a label in the dialog means
    // changing it here.
    QCOMPARE(names, (QStringList{"Új jelmondat:", "Még egyszer:"}));
    // The warning goes with the first field.
    QCOMPARE(Fields(dialog)[0]->accessibleDescription(), PassphraseDialog::NoRecoveryText());
}

// Supplies main() with a QApplication. The .moc include below is needed because the Q_OBJECT class
// is defined in a source file.
QTEST_MAIN(TestPassphraseDialog)
#include "tst_passphrasedialog.moc"
