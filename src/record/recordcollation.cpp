#include "record/recordcollation.h"

#include "record/recordline.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/uset.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

QString LocaleNameFromEnvironment()
{
    for (const char *variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

// ASCII controls, which the collation ignores.
bool IsIgnoredAsciiControl(UChar32 c)
{
    return c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// The code points as the collation compares them: folded, each byte of an
// ill-formed sequence as Latin-1 (as DisplayText shows it, so what is typed finds
// what is shown), less those it ignores anyway (`ignored`, ASCII controls): a run
// of them, such as a sparse file's NULs, costs nothing to key. Each byte is read
// alone or with its sequence, so any start or rest of a line reads as in the line.
template <typename Ignored, typename Visit>
void ForEachComparedCodePoint(QByteArrayView line, Ignored ignored, Visit visit)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(line.data());
    const int32_t length = int32_t(line.size());
    for (int32_t i = 0; i < length;) {
        const uint8_t byte = bytes[i];
        if (byte < 0x80) {
            ++i;
            if (!IsIgnoredAsciiControl(byte))
                visit(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const auto visitFolded = [&](UChar32 codePoint) {
            const UChar32 folded = u_foldCase(codePoint, U_FOLD_CASE_DEFAULT);
            if (!ignored(folded))
                visit(folded);
        };
        if (c >= 0) {
            visitFolded(c);
            continue;
        }
        for (int32_t b = start; b < i; ++b)
            visitFolded(bytes[b]);
    }
}

// visit(codePoint, firstByte, byteCount) per well-formed code point (folded); -1 if ill-formed.
template <typename Visit> void ForEachFoldedCodePoint(QByteArrayView line, Visit visit)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(line.data());
    const int32_t length = int32_t(line.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        if (bytes[i] < 0x80) {
            const UChar32 c = bytes[i++];
            visit(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c, start, 1);
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        visit(c < 0 ? -1 : u_foldCase(c, U_FOLD_CASE_DEFAULT), start, i - start);
    }
}

// How much of a line SortKeyPrefix folds first.
constexpr qsizetype FoldedStart = 1024;

// Notes whether its user asked for the text's end (at it, past it, or the
// length): a key part made without that holds for any longer text so begun.
class EndWatchingIterator
{
public:
    explicit EndWatchingIterator(const std::u16string &text)
    {
        uiter_setString(&m_self.plain, text.data(), int32_t(text.size()));
        m_self.watching = m_self.plain;
        UCharIterator &watching = m_self.watching;
        watching.getIndex = [](UCharIterator *it, UCharIteratorOrigin origin) {
            if (origin == UITER_LIMIT || origin == UITER_LENGTH)
                Self(it)->sawEnd = true;
            return Plain(it)->getIndex(Plain(it), origin);
        };
        watching.move = [](UCharIterator *it, int32_t delta, UCharIteratorOrigin origin) {
            if (origin == UITER_LIMIT || origin == UITER_LENGTH)
                Self(it)->sawEnd = true;
            return Plain(it)->move(Plain(it), delta, origin);
        };
        watching.hasNext = [](UCharIterator *it) {
            const UBool more = Plain(it)->hasNext(Plain(it));
            Self(it)->sawEnd = Self(it)->sawEnd || !more;
            return more;
        };
        watching.hasPrevious = [](UCharIterator *it) { return Plain(it)->hasPrevious(Plain(it)); };
        watching.current = [](UCharIterator *it) { return Watched(it, Plain(it)->current); };
        watching.next = [](UCharIterator *it) { return Watched(it, Plain(it)->next); };
        watching.previous = [](UCharIterator *it) { return Plain(it)->previous(Plain(it)); };
        watching.getState = [](const UCharIterator *it) {
            return Plain(const_cast<UCharIterator *>(it))
                ->getState(Plain(const_cast<UCharIterator *>(it)));
        };
        watching.setState = [](UCharIterator *it, uint32_t state, UErrorCode *status) {
            Plain(it)->setState(Plain(it), state, status);
        };
    }
    EndWatchingIterator(const EndWatchingIterator &) = delete;
    EndWatchingIterator &operator=(const EndWatchingIterator &) = delete;

    UCharIterator *Iterator() { return &m_self.watching; }
    bool SawEnd() const { return m_self.sawEnd; }

private:
    struct State
    {
        UCharIterator watching; // first: ICU hands it back to the functions
        UCharIterator plain;
        bool sawEnd = false;
    };
    static State *Self(UCharIterator *it) { return reinterpret_cast<State *>(it); }
    static UCharIterator *Plain(UCharIterator *it) { return &Self(it)->plain; }
    static UChar32 Watched(UCharIterator *it, UCharIteratorNext *read)
    {
        const UChar32 c = read(Plain(it));
        if (c == U_SENTINEL)
            Self(it)->sawEnd = true;
        return c;
    }

    State m_self;
};

} // namespace

QLocale UserCollationLocale()
{
    QString name = LocaleNameFromEnvironment();
    name = name.section(u'.', 0, 0).section(u'@', 0, 0);
    if (name.isEmpty() || name == u"C" || name == u"POSIX")
        return QLocale::c();
    return QLocale(name);
}

QByteArray FoldCase(QByteArrayView line)
{
    QByteArray folded;
    folded.reserve(line.size());
    ForEachFoldedCodePoint(line, [&](UChar32 c, int32_t start, int32_t count) {
        if (c < 0) {
            folded.append(line.sliced(start, count));
            return;
        }
        char encoded[U8_MAX_LENGTH];
        int32_t length = 0;
        U8_APPEND_UNSAFE(encoded, length, c);
        folded.append(encoded, length);
    });
    return folded;
}

RecordCollation::RecordCollation(const QLocale &locale)
{
    // ICU's root locale is the language-neutral Unicode collation.
    const QByteArray name =
        locale.language() == QLocale::C ? QByteArray("root") : locale.name().toLatin1();
    UErrorCode status = U_ZERO_ERROR;
    m_collator = ucol_open(name.constData(), &status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        m_collator = ucol_open("root", &status);
    }
    if (U_FAILURE(status))
        throw std::runtime_error("Unicode collation is not available");
    ucol_setStrength(m_collator, UCOL_SECONDARY);
}

RecordCollation::RecordCollation(UCollator *collator) : m_collator(collator) {}

RecordCollation::~RecordCollation()
{
    ucol_close(m_collator);
}

std::unique_ptr<RecordCollation> RecordCollation::Clone() const
{
    UErrorCode status = U_ZERO_ERROR;
    UCollator *copy = ucol_clone(m_collator, &status);
    if (U_FAILURE(status))
        throw std::runtime_error("Unicode collation could not be copied");
    return std::unique_ptr<RecordCollation>(new RecordCollation(copy));
}

const std::u16string &RecordCollation::FoldedUtf16(QByteArrayView line,
                                                   std::u16string &buffer) const
{
    buffer.clear();
    const auto ignored = [this](UChar32 c) { return Ignored(c); };
    ForEachComparedCodePoint(line, ignored, [&](UChar32 c) {
        if (c <= 0xFFFF) {
            buffer.push_back(char16_t(c));
        } else {
            buffer.push_back(char16_t(U16_LEAD(c)));
            buffer.push_back(char16_t(U16_TRAIL(c)));
        }
    });
    return buffer;
}

int RecordCollation::Compare(QByteArrayView a, QByteArrayView b) const
{
    // The same bytes are the same card: most lines a merge meets are.
    if (a.size() == b.size() &&
        (a.isEmpty() || std::memcmp(a.data(), b.data(), size_t(a.size())) == 0))
        return 0;
    const std::u16string &left = FoldedUtf16(a, m_left);
    const std::u16string &right = FoldedUtf16(b, m_right);
    const UCollationResult order = ucol_strcoll(m_collator, left.data(), int32_t(left.size()),
                                                right.data(), int32_t(right.size()));
    if (order != UCOL_EQUAL)
        return order == UCOL_LESS ? -1 : 1;
    return FoldCase(a).compare(FoldCase(b));
}

bool RecordCollation::AppendSortKey(QByteArrayView line, std::vector<unsigned char> &out) const
{
    if (line.size() > MaximumKeyedLength)
        return false;
    const std::u16string &text = FoldedUtf16(line, m_left);
    const size_t start = out.size();
    size_t room = 4 * text.size() + 16;
    for (;;) {
        out.resize(start + room);
        const int32_t needed = ucol_getSortKey(m_collator, text.data(), int32_t(text.size()),
                                               out.data() + start, int32_t(room));
        if (needed <= 0) {
            out.resize(start);
            return false;
        }
        if (size_t(needed) <= room) {
            out.resize(start + size_t(needed));
            return true;
        }
        room = size_t(needed);
    }
}

bool RecordCollation::PrefixBounds(QByteArrayView prefix, std::vector<unsigned char> &lower,
                                   std::vector<unsigned char> &upper) const
{
    std::vector<unsigned char> key;
    if (!AppendSortKey(prefix, key))
        return false;
    // Primary weights only: a typed start matches "Béla" as "bela" does (ICU's
    // bounds do not reach into a later level while the line goes on).
    constexpr uint32_t Levels = 1;
    for (auto [bound, out] :
         {std::pair{UCOL_BOUND_LOWER, &lower}, std::pair{UCOL_BOUND_UPPER_LONG, &upper}}) {
        out->resize(key.size() + 8);
        UErrorCode status = U_ZERO_ERROR;
        const int32_t size = ucol_getBound(key.data(), int32_t(key.size()), bound, Levels,
                                           out->data(), int32_t(out->size()), &status);
        if (U_FAILURE(status) || size <= 0 || size_t(size) > out->size())
            return false;
        out->resize(size_t(size));
    }
    return true;
}

void RecordCollation::MakeContractionSets() const
{
    m_contractionSetsMade = true;
    UErrorCode status = U_ZERO_ERROR;
    m_splitsAllowed = ucol_getAttribute(m_collator, UCOL_FRENCH_COLLATION, &status) != UCOL_ON &&
                      U_SUCCESS(status);
    USet *contractions = uset_openEmpty();
    ucol_getContractionsAndExpansions(m_collator, contractions, nullptr, false, &status);
    for (int32_t i = 0; U_SUCCESS(status) && i < uset_getItemCount(contractions); ++i) {
        UChar32 start;
        UChar32 end;
        UChar string[8];
        UErrorCode itemStatus = U_ZERO_ERROR;
        const int32_t length = uset_getItem(contractions, i, &start, &end, string, 8, &itemStatus);
        if (length == 0) { // a range of single characters: none is a split point
            for (UChar32 c = start; c <= end && c - start < 4096; ++c)
                m_contractionChars.push_back(c);
            continue;
        }
        const int32_t stored = qMax(1, qMin(length, 8));
        for (int32_t at = 0; at < stored;) {
            UChar32 c;
            U16_NEXT(string, at, stored, c);
            if (at == U16_LENGTH(c))
                m_contractionStarts.push_back(c);
            for (UChar32 variant :
                 {c, u_foldCase(c, U_FOLD_CASE_DEFAULT), u_toupper(c), u_tolower(c)})
                m_contractionChars.push_back(variant);
        }
    }
    uset_close(contractions);
    for (std::vector<UChar32> *set : {&m_contractionStarts, &m_contractionChars}) {
        std::sort(set->begin(), set->end());
        set->erase(std::unique(set->begin(), set->end()), set->end());
    }
}

// Whether the collation gives the code point no weight at all, alone, and
// it is no part of a contraction: leaving it out changes no comparison.
bool RecordCollation::Ignored(UChar32 folded) const
{
    if (m_ignoredKnown.empty()) {
        m_ignoredKnown.resize(UCHAR_MAX_VALUE + 1);
        m_ignored.resize(UCHAR_MAX_VALUE + 1);
    }
    if (m_ignoredKnown[size_t(folded)])
        return m_ignored[size_t(folded)];
    UChar text[U16_MAX_LENGTH];
    int32_t length = 0;
    U16_APPEND_UNSAFE(text, length, folded);
    bool ignored = ucol_strcoll(m_collator, text, length, nullptr, 0) == UCOL_EQUAL;
    if (ignored) {
        if (!m_contractionSetsMade)
            MakeContractionSets();
        ignored = !std::binary_search(m_contractionChars.begin(), m_contractionChars.end(), folded);
    }
    m_ignoredKnown[size_t(folded)] = true;
    m_ignored[size_t(folded)] = ignored;
    return ignored;
}

qsizetype RecordCollation::SplitBefore(QByteArrayView text, qsizetype end) const
{
    if (!m_contractionSetsMade)
        MakeContractionSets();
    if (!m_splitsAllowed)
        return 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    const int32_t length = int32_t(qMin(end, text.size()));
    // The character at p must lie wholly within the shared bytes.
    int32_t p = length;
    if (p < text.size())
        U8_SET_CP_START(bytes, 0, p);
    // Not at an ill-formed sequence (read byte by byte) nor at a code point left out of the
    // compared text, whose neighbours would meet there.
    const auto plain = [&](UChar32 c) {
        if (c < 0 || IsIgnoredAsciiControl(c))
            return false;
        const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        return (folded < 0x80 || !Ignored(folded)) && u_getCombiningClass(folded) == 0 &&
               u_getIntPropertyValue(folded, UCHAR_LEAD_CANONICAL_COMBINING_CLASS) == 0 &&
               u_getIntPropertyValue(folded, UCHAR_TRAIL_CANONICAL_COMBINING_CLASS) == 0 &&
               !std::binary_search(m_contractionChars.begin(), m_contractionChars.end(), folded);
    };
    UChar32 at = -2; // the character at p; none yet
    while (p > 0) {
        int32_t before = p;
        UChar32 previous;
        U8_PREV(bytes, 0, before, previous);
        if (at != -2 && plain(at) && plain(previous))
            return p;
        at = previous;
        p = before;
    }
    return 0;
}

bool RecordCollation::MayJoinNext(QByteArrayView text) const
{
    if (!m_contractionSetsMade)
        MakeContractionSets();
    const std::u16string &folded = FoldedUtf16(text, m_left);
    if (folded.empty())
        return false;
    UChar32 last;
    int32_t at = int32_t(folded.size());
    U16_PREV(folded.data(), 0, at, last);
    // Contractions name their letters in either case.
    for (UChar32 c : {last, UChar32(u_toupper(last))})
        if (std::binary_search(m_contractionStarts.begin(), m_contractionStarts.end(), c))
            return true;
    return false;
}

bool RecordCollation::SortKeyPrefix(QByteArrayView line, unsigned char *prefix, int size) const
{
    // A key's start needs only the line's start, folded in growing pieces until
    // the key's first bytes come without a look for its end: a huge line is never folded whole.
    for (qsizetype taken = FoldedStart;; taken *= 16) {
        const QByteArrayView start = Utf8Start(line, taken);
        const bool whole = start.size() == line.size();
        EndWatchingIterator text(FoldedUtf16(start, m_left));
        uint32_t state[2] = {0, 0};
        UErrorCode status = U_ZERO_ERROR;
        const int32_t written =
            ucol_nextSortKeyPart(m_collator, text.Iterator(), state, prefix, size, &status);
        if (U_FAILURE(status))
            throw std::runtime_error("Unicode collation failed");
        if (whole || !text.SawEnd()) {
            std::memset(prefix + written, 0, size_t(size - written));
            return written < size;
        }
    }
}

bool RecordCollation::SortKeyPart(QByteArrayView line, int offset, unsigned char *part,
                                  int size) const
{
    m_keyStart.resize(size_t(offset + size));
    const bool whole = SortKeyPrefix(line, m_keyStart.data(), offset + size);
    std::memcpy(part, m_keyStart.data() + offset, size_t(size));
    return whole;
}
