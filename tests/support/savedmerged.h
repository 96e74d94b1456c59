#pragma once

// Whether a save merged the file: the file had changed elsewhere, or
// conflict copies were merged in. The register then takes the merged
// register whole (announced as a reset, as a list follows it) instead of
// making the one card's change.

#include "record/cardregister.h"
#include "record/recordfilesync.h"

#include <QSignalSpy>

#include <variant>

inline bool SavedMerged(RecordFileSync &sync, RecordStore &store, const QString &fileName,
                        const CardChange &change)
{
    bool merged = false;
    sync.Save(store, fileName, change, [&](const SavedRegister &saved) {
        merged = std::holds_alternative<MergedRegister>(saved);
        ApplySavedTo(store, saved);
    });
    return merged;
}

inline bool SavedMerged(CardRegister &cards, const RecordLine &line, int replaced = -1,
                        SavedCard *saved = nullptr)
{
    QSignalSpy reset(&cards, &CardRegister::reset);
    const SavedCard result = cards.SaveCard(line, replaced);
    if (saved)
        *saved = result;
    return reset.count() > 0;
}
