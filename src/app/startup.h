#pragma once

#include <QString>

#include <optional>

class QApplication;

// What `chipnote --version` prints: the about window's first line.
QString VersionText();

// Answers --version and --help, and refuses a start without a graphical
// session, before any window system is touched: the exit code when the run
// ends here, none when the program is to start.
std::optional<int> AnswerCommandLine(int argc, char **argv);

// Application-wide set-up before any window exists: the substitute for the
// windows' "Tahoma" font and Qt's own texts in Hungarian.
void PrepareApplication(QApplication &application);

// Creates the list window, which loads the data file; the record and about
// windows are made when first opened (RecordWindow, MessageWindow).
void CreateWindows();
// Shows the list window; the window icon is set once the list is painted.
void ShowListWindow();
// Destroys the windows; the list window's destruction frees the store.
void DestroyWindows();

// The codes never reach a core dump: no core file, and the process is not
// dumpable (nor open to other processes of the user through ptrace).
void KeepCodesOutOfCoreDumps();

// The whole run: returns the exit code, 0 after the window was shown.
int RunChipnote(int argc, char **argv);
