#pragma once

#include <QByteArray>
#include <QLocale>

#include <memory>
#include <string>
#include <vector>

struct UCollator;
using UChar32 = int32_t;

// The locale whose collation orders the cards: LC_ALL, else LC_COLLATE, else
// LANG; unset, "C" and "POSIX" give QLocale::c(), the language-neutral Unicode order.
QLocale UserCollationLocale();

// Simple Unicode case folding of each well-formed UTF-8 code point, other bytes
// copied. Two lines are the same card exactly when their folds are equal.
QByteArray FoldCase(QByteArrayView line);

// Orders card lines by the locale's case-insensitive collation of their folds,
// ties broken by the fold's bytes: the empty line first, lines equal exactly when
// they differ at most in case. Not thread-safe: one instance per thread (Clone).
class RecordCollation
{
public:
    explicit RecordCollation(const QLocale &locale);
    ~RecordCollation();
    RecordCollation(const RecordCollation &) = delete;
    RecordCollation &operator=(const RecordCollation &) = delete;

    std::unique_ptr<RecordCollation> Clone() const;

    int Compare(QByteArrayView a, QByteArrayView b) const;

    // Appends the sort key of the line's fold: keys compare with memcmp as Compare does, but for
    // the byte tie-break. They depend on the ICU version, so are never stored. A line past
    // MaximumKeyedLength gets none (ICU counts key bytes in 32 bits): false; use Compare.
    bool AppendSortKey(QByteArrayView line, std::vector<unsigned char> &out) const;
    static constexpr qsizetype MaximumKeyedLength = qsizetype(64) << 20;

    // Bounds of the keys of lines starting with `prefix`, case and accents ignored (primary
    // weights): lower <= key < upper for AppendSortKey's keys. False when none can be made.
    bool PrefixBounds(QByteArrayView prefix, std::vector<unsigned char> &lower,
                      std::vector<unsigned char> &upper) const;
    // Whether the text's last character may join the next into one letter (Hungarian "c" +
    // "s" is "cs"): lines starting with its characters may then not collate as starting with it.
    bool MayJoinNext(QByteArrayView text) const;

    // The largest p <= end, at a character's start, where lines sharing the text's
    // bytes up to `end` order by their rests from p: no contraction or reordering
    // spans p, so a line's elements are its start's then its rest's. Else 0.
    qsizetype SplitBefore(QByteArrayView text, qsizetype end) const;

    // The first `size` bytes of the fold's sort key, zero-padded; true when that is the whole
    // key. They order lines as Compare does as far as they reach, not against AppendSortKey's.
    bool SortKeyPrefix(QByteArrayView line, unsigned char *prefix, int size) const;
    // Bytes [offset, offset + size) of that sort key, zero-padded; true when the key ends in them.
    bool SortKeyPart(QByteArrayView line, int offset, unsigned char *part, int size) const;

private:
    explicit RecordCollation(UCollator *collator);
    const std::u16string &FoldedUtf16(QByteArrayView line, std::u16string &buffer) const;

    UCollator *m_collator;
    mutable std::u16string m_left;
    mutable std::u16string m_right;
    mutable std::vector<unsigned char> m_keyStart;
    void MakeContractionSets() const;

    mutable std::vector<UChar32> m_contractionStarts; // sorted; made when first asked
    mutable std::vector<UChar32> m_contractionChars;  // any character of one, any case
    mutable bool m_contractionSetsMade = false;
    mutable bool m_splitsAllowed = true; // false for backwards secondary (French)

    bool Ignored(UChar32 folded) const;
    // Per code point, once asked: whether it is known, and ignored.
    mutable std::vector<bool> m_ignoredKnown;
    mutable std::vector<bool> m_ignored;
};
