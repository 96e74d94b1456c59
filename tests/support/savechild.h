#pragma once

// The child side of RunSelfAsChild for the data file tests. When the
// environment names a file in CHIPNOTE_TEST_SAVE, saves the card "new,1"
// there and prints "saved"; in CHIPNOTE_TEST_READ, reads it and prints
// "read N bytes" (with CHIPNOTE_TEST_READ_FINAL set, read as a merge reads
// it, once final). A file error prints "error: " and its message, with the
// failed step on standard error. Returns the exit code (0, or 1 after an
// error), or -1 when neither is asked.
int DataFileChildWhenAsked();
