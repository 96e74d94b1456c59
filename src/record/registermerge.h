#pragma once

#include "record/recordcollation.h"
#include "record/recordline.h"

#include <QList>
#include <QSet>

class CardHistory;

// How two versions of the register become one. Every merge the program
// makes is one of these, on sorted, duplicate-free line lists:
//
// - MergeLines, three ways against the base this run last read or wrote:
//   a save that meets a file changed elsewhere, a refresh that follows it,
//   a version renamed into place during a save. What either side deleted
//   since the base goes, what either added stays; a card on both sides is
//   ours.
// - MergeConflictCopy, two ways by the cards' history: a conflict copy of
//   a sync tool, or this machine's own version put back. A card on one side
//   only stays unless its latest event is a deletion.
// - UnionOfLines: cards added, none taken out.
//
// Where a save and a deletion of one card bear the same time, the save
// wins (CardHistory). Nothing here reads or writes a file.

// The lines of `a` that have no equal line in `b`.
QList<RecordLine> Difference(const QList<RecordLine> &a, const QList<RecordLine> &b,
                             const RecordCollation &collation);

// `file` minus the lines of `base` that `ours` no longer holds, plus the
// lines of `ours` that `base` does not hold, in the collation's order.
// Where the file and ours hold equal lines, ours is kept.
QList<RecordLine> MergeLines(const QList<RecordLine> &base, const QList<RecordLine> &ours,
                             const QList<RecordLine> &file, const RecordCollation &collation);

// A conflict copy merged into `ours` by the history (see above): a card on
// both sides stays, ours; on one side with no event, it stays. Cards in `provisional`
// were taken from this copy by an earlier merge that lacked the other
// side's history: they count as the copy's only. The cards taken from the
// copy alone go to `taken`, when given.
QList<RecordLine> MergeConflictCopy(const QList<RecordLine> &ours, const QList<RecordLine> &copy,
                                    const CardHistory &history, const RecordCollation &collation,
                                    const QSet<RecordLine> &provisional = {},
                                    QList<RecordLine> *taken = nullptr);

// The lines of both; where both hold a line, the one of `first` is kept.
QList<RecordLine> UnionOfLines(const QList<RecordLine> &first, const QList<RecordLine> &second,
                               const RecordCollation &collation);

// The line of the lines equal to `line`, or their end.
QList<RecordLine>::const_iterator FindEqual(const QList<RecordLine> &lines, const RecordLine &line,
                                            const RecordCollation &collation);

// Whether the lines hold `line` byte for byte (not only an equal card).
bool HoldsExactly(const QList<RecordLine> &lines, const RecordLine &line,
                  const RecordCollation &collation);
