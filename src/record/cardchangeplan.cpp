/*
 * A saved card is worked out once as positions in the unchanged store. ChangedLines turns these
 * into runs to write, and ApplySavedTo later makes the same change in the store.
 */
#include "record/cardchangeplan.h"

CardChangePlan CardChangePlan::Of(const RecordStore &store, const CardChange &change)
{
    CardChangePlan plan{change.line, std::nullopt, std::nullopt};
    if (change.replaced >= 0)
        plan.removed = change.replaced;
    bool found;
    const int at = store.Find(change.line, &found);
    if (!found || at == change.replaced)
        plan.insertedAt = at;
    return plan;
}

int CardChangePlan::InsertedAfterRemoval() const
{
    // Needs insertedAt to be set. Removing card 2 moves an insertion at 5 to 4; removing card 5
    // leaves one at 2.
    return *insertedAt - (removed && *removed < *insertedAt ? 1 : 0);
}

void CardChangePlan::ApplyTo(RecordStore &store) const
{
    if (removed)
        store.Delete(*removed);
    if (insertedAt)
        store.Add(line); // lands at InsertedAfterRemoval()
}

ChangedLines::ChangedLines(const RecordStore &store, const CardChangePlan &plan)
    : m_all(store.Lines().constData(), std::size_t(store.Count())), m_saved(&plan.line, 1)
{
    // Equal positions count as inserting first. With both at 3, removing first would set m_next to
    // 4, and InsertBefore(3) would set it back to 3, bringing the edited card back into the last
    // run.
    const bool insertsFirst =
        plan.insertedAt && (!plan.removed || *plan.insertedAt <= *plan.removed);
    if (insertsFirst)
        InsertBefore(*plan.insertedAt);
    if (plan.removed) {
        TakeUntil(std::size_t(*plan.removed));
        m_next = std::size_t(*plan.removed) + 1;
    }
    if (plan.insertedAt && !insertsFirst)
        InsertBefore(*plan.insertedAt);
    TakeUntil(m_all.size());
}

void ChangedLines::TakeUntil(std::size_t end)
{
    if (end > m_next)
        m_runs[m_count++] = m_all.subspan(m_next, end - m_next);
    m_next = end;
}

void ChangedLines::InsertBefore(int position)
{
    TakeUntil(std::size_t(position));
    m_runs[m_count++] = m_saved;
}

void ApplySavedTo(RecordStore &store, const SavedRegister &saved)
{
    if (const auto *merged = std::get_if<MergedRegister>(&saved))
        store.Replace(merged->lines);
    else
        std::get<CardChangePlan>(saved).ApplyTo(store);
}
