#pragma once

#include "record/recordline.h"
#include "record/recordstore.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>

// One card saved: `line`, in place of the card at position `replaced`, or -1 for a new card.
struct CardChange
{
    RecordLine line;
    int replaced = -1;
};

// A card change worked out once, as positions of the store before it: the card removed and
// where the saved one goes. The edited card always goes; another card equal to the saved one stays.
struct CardChangePlan
{
    RecordLine line;               // the card saved
    std::optional<int> removed;    // the edited card
    std::optional<int> insertedAt; // the saved card goes before this one

    static CardChangePlan Of(const RecordStore &store, const CardChange &change);
    // The saved card's position once the edited card is removed.
    int InsertedAfterRemoval() const;
    // Makes the change in the store the plan was made for.
    void ApplyTo(RecordStore &store) const;
};

// The store's lines with the planned change made, as runs shared with the store
// (the saved card one of its own), for writing without a copy; both must outlive it.
class ChangedLines
{
public:
    ChangedLines(const RecordStore &store, const CardChangePlan &plan);
    LineRuns Runs() const { return LineRuns(m_runs.data(), m_count); }

private:
    void TakeUntil(std::size_t end);
    void InsertBefore(int position);

    std::span<const RecordLine> m_all;
    std::span<const RecordLine> m_saved;
    std::array<std::span<const RecordLine>, 4> m_runs;
    std::size_t m_count = 0;
    std::size_t m_next = 0; // the first line of the store not yet in a run
};

// A whole register a save wrote: the file had changed elsewhere, or copies were merged.
struct MergedRegister
{
    const QList<RecordLine> &lines;
};
using SavedRegister = std::variant<CardChangePlan, MergedRegister>;
// Makes the store hold what the save wrote (as CardRegister::Follow does, step by step).
void ApplySavedTo(RecordStore &store, const SavedRegister &saved);
