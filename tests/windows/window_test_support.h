#pragma once

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

// The data file of the program under test: beside the test executable, which
// runs from a copy in its own temporary directory (run-beside-data.sh).
QString TestDataFile();
// Fails the whole test run when the executable is not in a temporary
// directory, so a test never touches a real data file.
void RequireTemporaryDataDirectory();
void PutDataFile(const QByteArray &bytes);
QByteArray DataFileBytes();
void RemoveDataFile();

// Creates the windows as the program does and shows the list window.
void StartProgram();
// Destroys the windows.
void EndProgram();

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
