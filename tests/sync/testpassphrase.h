#pragma once

// The test tools' way into a locked register: with CHIPNOTE_TEST_PASSPHRASE
// set, the register they are given is a locked one ("chipnote.locked"),
// opened with that passphrase as the program opens it once the user typed
// it. Only the test tools read the variable; the program never does.

#include "record/lockedregister.h"
#include "record/registerseal.h"
#include "record/sealing.h"

#include <QFile>
#include <QString>

#include <memory>

namespace testpassphrase {

inline constexpr char Variable[] = "CHIPNOTE_TEST_PASSPHRASE";

// Cheap to derive: the tools derive keys on every run, and a file records
// its own cost, so opening one made with these is cheap too.
inline constexpr SealParameters QuickCost{1, 64 << 10};

inline bool IsSet()
{
    return qEnvironmentVariableIsSet(Variable);
}

inline SecretBytes Passphrase()
{
    return SecretBytes::CopyOf(qgetenv(Variable));
}

// The keys of the locked register at `fileName`, or new ones when there is
// none yet. Throws SealError (a wrong passphrase, a damaged header),
// EFOpenError.
inline std::shared_ptr<const SealKeys> KeysFor(const QString &fileName)
{
    InitSealing();
    if (QFile::exists(fileName))
        return UnlockKeys(fileName, Passphrase());
    return std::make_shared<const SealKeys>(SealKeys::ForNewPassphrase(Passphrase(), QuickCost));
}

// With the variable set, the keys set for the locked register at
// `fileName`, made for it when it does not exist yet (its first save then
// writes it sealed); false when the name is not a locked register's.
// Without the variable, nothing: the register is plain.
inline bool UnlockForTest(const QString &fileName)
{
    if (!IsSet())
        return true;
    if (!IsLockedFileName(fileName))
        return false;
    SetRegisterKeys(fileName, KeysFor(fileName));
    return true;
}

} // namespace testpassphrase
