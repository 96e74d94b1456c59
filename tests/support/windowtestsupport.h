#pragma once

#include "testfiles.h"

#include <QByteArray>
#include <QColor>
#include <QMessageBox>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

// The data file of the program under test: beside the test executable, which
// runs from a copy in its own temporary directory (run-beside-data.sh).
QString TestDataFile();
// Fails the whole test run when the executable is not in a temporary
// directory, so a test never touches a real data file.
void RequireTemporaryDataDirectory();
inline void PutDataFile(const QByteArray &bytes)
{
    WriteFixture(TestDataFile(), bytes);
}
inline QByteArray DataFileBytes()
{
    return ReadFileBytes(TestDataFile());
}
void RemoveDataFile();

// The WCAG contrast ratio of two colours, from 1 to 21.
double ContrastRatio(const QColor &a, const QColor &b);

// Creates the windows as the program does and shows the list window; the
// list's model is checked by QAbstractItemModelTester while it lives. A
// locked register asks for its passphrase first; the exit code when the
// program would end there instead (no window is made).
std::optional<int> StartProgram();
// Destroys the windows.
void EndProgram();

// The texts of the list window's entries, top to bottom.
QStringList ListEntries();

// Watches for modal windows while a command runs: each one shown is recorded
// and, once its event loop runs, handed to the handler, which must close it
// (by default it is closed).
class ModalWatcher : public QObject
{
public:
    using Handler = std::function<void(QWidget *)>;
    explicit ModalWatcher(Handler handler = {});
    ~ModalWatcher() override;

    QStringList shown; // class names of the modal windows seen, in order

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Handler m_handler;
};

// A message box seen by AnswerMessageBox.
struct ShownMessageBox
{
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    QStringList buttonTexts; // without access-key marks, in button order
};

// A ModalWatcher handler that answers a message box by pressing `button`,
// after appending what it showed to *seen when given. Other modal windows
// fail the test.
ModalWatcher::Handler AnswerMessageBox(QMessageBox::StandardButton button,
                                       QList<ShownMessageBox> *seen = nullptr);
