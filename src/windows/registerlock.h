#pragma once

// The locked register in the windows: asking for its passphrase, and the
// list window's commands that lock the register, change its passphrase and
// unlock it for good (lockedregister.h does the writing).

#include "record/sealing.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <memory>

class QWidget;
class TForm1;

// The dialog's passphrase in secret memory; the copy it was given is wiped.
SecretBytes KeptSecret(QByteArray &passphrase);

// The keys of the locked register, asked for in the passphrase dialog until
// the passphrase opens the file's header: none when the user cancels.
// Throws as UnlockKeys for a file that cannot be read or is no intact
// locked register.
std::shared_ptr<const SealKeys> AskForKeys(const QString &lockedFileName, QWidget *parent);
// A new passphrase, typed twice, and its keys: none when the user cancels.
std::shared_ptr<const SealKeys> AskForNewKeys(QWidget *parent);

enum class UnlockAnswer
{
    Unlocked, // its keys are set (SetRegisterKeys)
    Cancelled,
    Refused // the file cannot be opened; said in a message box
};
// Unlocks the locked register for this run, at start or after a lock.
// Nothing is written, whatever the answer.
UnlockAnswer UnlockWithPassphrase(const QString &lockedFileName, QWidget *parent);
// Why a locked register cannot be opened, for the user; `why` is the error's.
QString LockedFileRefusedText(const QString &lockedFileName, const std::exception &why);

// The menu's commands, on the register RecordList holds; each opens the
// register again as it then is (TForm1::OpenRegister), also after an error.
void AskAndLock(TForm1 &window);
void AskAndChangePassphrase(TForm1 &window);
void AskAndUnlockForGood(TForm1 &window);

// What the list window says after a register was written anew.
QString ChangedMeanwhileText();
QString UnlockForGoodQuestion(const QString &plainFileName);
QString PlainVersionsMergedText(const QStringList &names);
// The locked register was given another passphrase on another machine.
QString AnotherPassphraseText();
// Conflict copies sealed with another passphrase, left where they are.
QString CopiesLockedElsewhereText(const QStringList &names);
