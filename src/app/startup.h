#pragma once

#include "record/datafile.h"

#include <QString>

#include <optional>

class QApplication;

// What `chipnote --version` prints: the about window's first line.
QString VersionText();

// Answers --version and --help, runs --lock, --change-passphrase and
// --unlock (lockcommands.h), and refuses a start without a graphical
// session, before any window system is touched: the exit code when the run
// ends here, none when the program is to start.
std::optional<int> AnswerCommandLine(int argc, char **argv);

// Application-wide set-up before any window exists: the substitute for the
// windows' "Tahoma" font and Qt's own texts in Hungarian.
void PrepareApplication(QApplication &application);

// Before any window, the register the run opens: the locked one when it is
// there, once its passphrase is given (its keys are set), else the plain
// data file (found with one lstat). The exit code when the run ends here
// instead, having written nothing: 0 when the user cancelled, 1 when the
// locked file cannot be opened (said in a message box).
std::optional<int> ChooseRegister(QString &registerFileName);

// Creates the list window, which opens the register, and the program's
// lock (ProgramAwayLock); the record and about windows are made when first
// opened (RecordWindow, MessageWindow). A locked register that cannot be
// read whole (damaged past its header) is said in a message box instead:
// no window stays and the exit code is returned, nothing written.
std::optional<int> CreateWindows(const QString &registerFileName = DataFileName());
// Shows the list window; the window icon is set once the list is painted.
void ShowListWindow();
// Destroys the windows; the list window's destruction frees the store.
void DestroyWindows();

// The codes never reach a core dump: no core file, and the process is not
// dumpable (nor open to other processes of the user through ptrace).
void KeepCodesOutOfCoreDumps();

// The whole run: returns the exit code, 0 after the window was shown.
int RunChipnote(int argc, char **argv);
