#pragma once

#include "record/sealing.h"

#include <QByteArrayView>

#include <memory>

// Sealed cheaply: a locked file records its own cost in its header, so the
// tests do not wait for the program's half a second per passphrase.
inline constexpr SealParameters QuickSealCost{1, 64 << 10};

// Keys for a new passphrase at that cost.
inline std::shared_ptr<const SealKeys> QuickSealKeys(QByteArrayView passphrase)
{
    return std::make_shared<const SealKeys>(
        SealKeys::ForNewPassphrase(SecretBytes::CopyOf(passphrase), QuickSealCost));
}
