#pragma once

class QApplication;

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

// The whole run: returns the exit code, always 0.
int RunChipnote(int argc, char **argv);
