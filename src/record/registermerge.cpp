/*
 * Merges sorted, duplicate-free lists of card lines by walking them side by side, or by binary
 * search when one is far shorter. Difference and UnionOfLines are the building blocks of
 * MergeLines, and WalkSides drives both the union and the merge by history. All of it relies on
 * the lists being sorted by the collation passed in; another order would make cards be missed or
 * doubled. Lists and lines that share storage are recognised by their pointers, which spares
 * costly collation compares.
 */
#include "record/registermerge.h"

#include "record/cardhistory.h"

#include <algorithm>

namespace {

bool SameList(const QList<RecordLine> &a, const QList<RecordLine> &b)
{
    // True means the same storage, hence the same lines. False does not mean that they differ, so
    // it may serve only as a shortcut.
    return a.size() == b.size() && a.constData() == b.constData();
}

// Lines a list shares with another are told by their storage, without a
// look at their bytes.
bool SameBytes(const RecordLine &a, const RecordLine &b)
{
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

// Where `line` stands in the sorted lines from `from` on, and whether an
// equal line is there.
qsizetype PositionOf(const QList<RecordLine> &lines, qsizetype from, const RecordLine &line,
                     const RecordCollation &collation, bool *found)
{
    // Finds the first line not below the sought one, which is also where an insert keeps the
    // order. A caller that raises `from` must ask for lines in ascending order.
    const auto at = std::lower_bound(
        lines.cbegin() + from, lines.cend(), line,
        [&](const RecordLine &a, const RecordLine &b) { return collation.Compare(a, b) < 0; });
    *found = at != lines.cend() && collation.Compare(*at, line) == 0;
    return at - lines.cbegin();
}

// A list with few lines to take out is searched for each of them.
constexpr qsizetype FewFactor = 64;

enum class Side
{
    Both,
    OursOnly,
    CopyOnly
};

// Calls `visit(line, side)` for each line of the two sorted lists in order.
template <typename Visit>
void WalkSides(const QList<RecordLine> &ours, const QList<RecordLine> &copy,
               const RecordCollation &collation, Visit visit)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < ours.size() || j < copy.size()) {
        // A list that has run out counts as the greater side, so the rest of the other is visited
        // without indexing past an end.
        const int order = i == ours.size()   ? 1
                          : j == copy.size() ? -1
                                             : collation.Compare(ours[i], copy[j]);
        // For equal lines both indexes advance but only ours is visited, so a card on both sides
        // comes out once, in our spelling.
        if (order == 0)
            ++j;
        if (order <= 0)
            visit(ours[i++], order == 0 ? Side::Both : Side::OursOnly);
        else
            visit(copy[j++], Side::CopyOnly);
    }
}

// The union of `lines` and a few `added`, which win where both hold a card.
QList<RecordLine> WithFew(QList<RecordLine> lines, const QList<RecordLine> &added,
                          const RecordCollation &collation)
{
    qsizetype from = 0;
    for (const RecordLine &line : added) {
        bool found;
        const qsizetype at = PositionOf(lines, from, line, collation, &found);
        if (found)
            lines[at] = line;
        else
            lines.insert(at, line);
        // The added lines are sorted too, so the next one belongs behind this one and the search
        // need not start over.
        from = at + 1;
    }
    return lines;
}

} // namespace

// Walked side by side, lines both lists share are passed without a comparison.
QList<RecordLine> Difference(const QList<RecordLine> &a, const QList<RecordLine> &b,
                             const RecordCollation &collation)
{
    if (a.isEmpty() || b.isEmpty())
        return a;
    if (SameList(a, b))
        return {};
    QList<RecordLine> result;
    // With 10 lines in b, searching is chosen once a has more than 640; below that, one walk
    // through both is used.
    if (b.size() * FewFactor < a.size()) {
        qsizetype from = 0;
        for (const RecordLine &line : b) {
            bool found;
            const qsizetype at = PositionOf(a, from, line, collation, &found);
            if (!found)
                continue;
            if (result.isEmpty())
                result.reserve(a.size());
            // Copies the stretch between two matches in one go. With matches at 2 and 5 in a list
            // of 200, the stretches are 0-1, 3-4 and, after the loop, 6-199.
            result.append(a.cbegin() + from, a.cbegin() + at);
            from = at + 1;
        }
        // No line of b was found, so a itself is returned, sharing its storage, and a later
        // SameList can still recognise it.
        if (from == 0)
            return a;
        result.append(a.cbegin() + from, a.cend());
        return result;
    }
    qsizetype j = 0;
    for (const RecordLine &line : a) {
        int order = 1;
        while (j < b.size()) {
            if (SameBytes(b[j], line)) {
                order = 0;
                break;
            }
            // Stops at the first line of b that is not below this one. If it is greater, j stays
            // there, as it may equal a later line of a.
            if ((order = collation.Compare(b[j], line)) >= 0)
                break;
            ++j;
        }
        if (order != 0)
            result.append(line);
        else
            ++j; // b holds no other line equal to the next of a
    }
    return result;
}

QList<RecordLine> MergeLines(const QList<RecordLine> &base, const QList<RecordLine> &ours,
                             const QList<RecordLine> &file, const RecordCollation &collation)
{
    // The inner difference is what we deleted. With base A B C, ours A C D and file A B C E, it is
    // B, which leaves A C E of the file; D is then added, giving A C D E.
    const QList<RecordLine> kept = Difference(file, Difference(base, ours, collation), collation);
    // The same card on both sides: ours.
    const QList<RecordLine> added = Difference(ours, base, collation);
    if (added.size() * FewFactor < kept.size())
        return WithFew(kept, added, collation);
    // The added lines go first, because the union keeps the first list's line where two are equal.
    return UnionOfLines(added, kept, collation);
}

QList<RecordLine> UnionOfLines(const QList<RecordLine> &first, const QList<RecordLine> &second,
                               const RecordCollation &collation)
{
    if (second.isEmpty())
        return first;
    QList<RecordLine> merged;
    merged.reserve(first.size() + second.size());
    WalkSides(first, second, collation, [&](const RecordLine &line, Side) { merged.append(line); });
    return merged;
}

QList<RecordLine> MergeConflictCopy(const QList<RecordLine> &ours, const QList<RecordLine> &copy,
                                    const CardHistory &history, const RecordCollation &collation,
                                    const QSet<RecordLine> &provisional, QList<RecordLine> *taken)
{
    QList<RecordLine> merged;
    merged.reserve(std::max(ours.size(), copy.size()));
    WalkSides(ours, copy, collation, [&](const RecordLine &line, Side side) {
        // A card on both sides needs no look at the history, unless it is provisional: then a
        // latest event of deletion removes it although ours holds it too.
        const bool onBothSides = side == Side::Both && !provisional.contains(line);
        if (!onBothSides && history.Latest(line) == CardHistory::Event::Deleted)
            return;
        merged.append(line);
        // Noted after the deletion check, so `taken` lists just the cards that reached the result.
        // A provisional card on both sides is not listed again.
        if (taken && side == Side::CopyOnly)
            taken->append(line);
    });
    return merged;
}

bool HoldsExactly(const QList<RecordLine> &fileLines, const RecordLine &line,
                  const RecordCollation &collation)
{
    bool found;
    const qsizetype at = PositionOf(fileLines, 0, line, collation, &found);
    // The search gives the first of a run of equal lines, which may differ in bytes, for instance
    // in case. The run is followed to its end before the answer is no.
    for (qsizetype i = at;
         found && i < fileLines.size() && collation.Compare(fileLines[i], line) == 0; ++i) {
        if (fileLines[i] == line)
            return true;
    }
    return false;
}

QList<RecordLine>::const_iterator FindEqual(const QList<RecordLine> &lines, const RecordLine &line,
                                            const RecordCollation &collation)
{
    bool found;
    const qsizetype at = PositionOf(lines, 0, line, collation, &found);
    // The iterator points into the caller's list and holds only while that list lives unchanged.
    return found ? lines.cbegin() + at : lines.cend();
}
