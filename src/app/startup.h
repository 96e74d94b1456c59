#pragma once

class QApplication;

// Application-wide set-up before any window exists: the substitute for the
// windows' "Tahoma" font and Qt's own texts in Hungarian.
void PrepareApplication(QApplication &application);

// Creates the list window, the record window and the about window, in that
// order; the list window's creation loads the data file.
void CreateWindows();
// Shows the list window; the window icon is set once the list is painted.
void ShowListWindow();
// Destroys the windows; the list window's destruction frees the store.
void DestroyWindows();

// The codes never reach a core dump: no core file, and the process is not
// dumpable (nor open to other processes of the user through ptrace).
void KeepCodesOutOfCoreDumps();

// The whole run: returns the exit code, always 0.
int RunChipnote(int argc, char **argv);
