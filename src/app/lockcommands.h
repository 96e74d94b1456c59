#pragma once

#include <optional>

// chipnote --lock, --change-passphrase and --unlock: the register beside the
// executable locked with a passphrase, given a new one, or unlocked for
// good, without a window. Passphrases are read from the terminal without
// echo, or a line each from standard input when it is no terminal. The
// exit code: 0 done, 1 failed or refused (nothing changed), 2 a wrong
// passphrase; none when no such option is given.
std::optional<int> AnswerLockCommand(int argc, char **argv);
