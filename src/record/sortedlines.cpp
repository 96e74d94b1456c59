#include "record/sortedlines.h"

#include <QHash>
#include <QHashFunctions>

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <thread>
#include <vector>

namespace {

// Shares the buffer's storage, which lives as long as any of its slices.
RecordLine SliceOf(QByteArray &buffer, qsizetype start, qsizetype size)
{
    if (size == 0)
        return RecordLine();
    QByteArray::DataPointer &whole = buffer.data_ptr();
    whole.d_ptr()->ref();
    return RecordLine(QByteArray::DataPointer(whole.d_ptr(), whole.data() + start, size));
}

// A buffer's lines, found in one pass. Each terminator's first byte becomes NUL, so every
// slice is NUL-terminated like any QByteArray. A line equal to the one before is dropped (the
// earlier is the card), so runs of them cost no sorting. Offsets fit 32 bits: files stay < 2 GiB.
class FileLines
{
public:
    explicit FileLines(QByteArray &buffer) : m_buffer(buffer)
    {
        char *bytes = buffer.data();
        const qsizetype size = buffer.size();
        m_lines.reserve(size_t(size / 40 + 1));
        qsizetype start = 0;
        auto add = [&](qsizetype end) {
            if (!m_lines.empty()) {
                const Span &last = m_lines.back();
                if (last.end - last.start == end - start &&
                    std::memcmp(bytes + last.start, bytes + start, size_t(end - start)) == 0)
                    return;
            }
            m_lines.push_back({quint32(start), quint32(end)});
        };
        for (qsizetype i = 0; i < size; ++i) {
            const char c = bytes[i];
            if (c != '\r' && c != '\n')
                continue;
            bytes[i] = '\0';
            add(i);
            if (c == '\r' && i + 1 < size && bytes[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        // An unterminated last line ends at the buffer's own NUL.
        if (start < size)
            add(size);
    }

    size_t Count() const { return m_lines.size(); }

    QByteArrayView Text(size_t line) const
    {
        const Span &span = m_lines[line];
        return QByteArrayView(m_buffer.constData() + span.start, span.end - span.start);
    }

    RecordLine Slice(size_t line) const
    {
        const Span &span = m_lines[line];
        return SliceOf(m_buffer, span.start, span.end - span.start);
    }

private:
    struct Span
    {
        quint32 start;
        quint32 end;
    };
    QByteArray &m_buffer;
    std::vector<Span> m_lines;
};

// Lines read out of order are copied into one buffer in sorted order, each ended by NUL and
// LF as in a file, so a walk over the register (a save, a merge) then reads memory in order.
constexpr qsizetype LaidOutAnewFrom = 4096;

void LayOutInOrder(QList<RecordLine> &lines)
{
    qsizetype total = 0;
    for (const RecordLine &line : std::as_const(lines))
        total += line.size() + 2;
    QByteArray buffer(total, Qt::Uninitialized);
    char *const start = buffer.data(); // before the first slice shares it
    qsizetype at = 0;
    for (RecordLine &line : lines) {
        const qsizetype size = line.size();
        char *to = start + at;
        std::memcpy(to, line.constData(), size_t(size));
        to[size] = '\0';
        to[size + 1] = '\n';
        line = SliceOf(buffer, at, size);
        at += size + 2;
    }
}

// Entries sort by a short inline key prefix, small and cache-friendly; only ties need full keys.
constexpr int PrefixSize = 31;

struct KeyedLine
{
    unsigned char prefix[PrefixSize];
    bool complete; // the prefix is the whole key
    quint32 line;  // index into the file's lines, i.e. reading order

    static bool SamePrefix(const KeyedLine &a, const KeyedLine &b)
    {
        return std::memcmp(a.prefix, b.prefix, PrefixSize) == 0;
    }
    friend bool operator<(const KeyedLine &a, const KeyedLine &b)
    {
        const int order = std::memcmp(a.prefix, b.prefix, PrefixSize);
        return order != 0 ? order < 0 : a.line < b.line;
    }
};

size_t WorkerCount(size_t count, size_t minimumShare = 50'000)
{
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(count / minimumShare, 1, std::min<size_t>(cores, 8));
}

// Runs job(worker, first, last, collation) on each worker's share of [0, count),
// with its own collation; `boundary` may move a split forward to keep a group whole.
template <typename Job, typename Boundary>
void InParallel(size_t count, const RecordCollation &collation, Job job, Boundary boundary)
{
    const size_t workers = WorkerCount(count);
    std::vector<size_t> splits{0};
    for (size_t w = 1; w < workers; ++w)
        splits.push_back(std::max(splits.back(), boundary(count * w / workers)));
    splits.push_back(count);

    std::vector<std::exception_ptr> errors(workers);
    auto run = [&](size_t w, const RecordCollation &ownCollation) {
        try {
            job(w, splits[w], splits[w + 1], ownCollation);
        } catch (...) {
            errors[w] = std::current_exception();
        }
    };
    std::vector<std::unique_ptr<RecordCollation>> clones;
    for (size_t w = 1; w < workers; ++w)
        clones.push_back(collation.Clone());
    {
        std::vector<std::jthread> threads; // joined when leaving this block
        for (size_t w = 1; w < workers; ++w)
            threads.emplace_back(run, w, std::cref(*clones[w - 1]));
        run(0, collation);
    }
    for (const std::exception_ptr &error : errors) {
        if (error)
            std::rethrow_exception(error);
    }
}

template <typename Job> void InParallel(size_t count, const RecordCollation &collation, Job job)
{
    InParallel(count, collation, job, [](size_t split) { return split; });
}

// Sorts both sides of a sample's median at once: merging halves would need half the entries again.
void SortOnTwoCores(std::vector<KeyedLine> &keyed)
{
    constexpr size_t SampleSize = 255;
    if (keyed.size() < 100'000) {
        std::sort(keyed.begin(), keyed.end());
        return;
    }
    std::vector<KeyedLine> sample;
    sample.reserve(SampleSize);
    for (size_t i = 0; i < SampleSize; ++i)
        sample.push_back(keyed[i * keyed.size() / SampleSize]);
    const auto median = sample.begin() + SampleSize / 2;
    std::nth_element(sample.begin(), median, sample.end());
    // Entries are all distinct (their lines differ), so the sides are too.
    const KeyedLine pivot = *median;
    const auto middle = std::partition(keyed.begin(), keyed.end(),
                                       [&](const KeyedLine &entry) { return entry < pivot; });
    std::jthread lower([&] { std::sort(keyed.begin(), middle); });
    std::sort(middle, keyed.end());
}

// The lines' sorted entries; with `hashes`, their stamp hashes, made while the bytes are at hand.
std::vector<KeyedLine> KeyedLines(const FileLines &lines, const RecordCollation &collation,
                                  std::vector<quint64> *hashes)
{
    std::vector<KeyedLine> keyed(lines.Count());
    if (hashes)
        hashes->resize(lines.Count());
    InParallel(lines.Count(), collation,
               [&](size_t, size_t first, size_t last, const RecordCollation &ownCollation) {
                   for (size_t i = first; i < last; ++i) {
                       KeyedLine &entry = keyed[i];
                       entry.line = quint32(i);
                       entry.complete =
                           ownCollation.SortKeyPrefix(lines.Text(i), entry.prefix, PrefixSize);
                       if (hashes)
                           (*hashes)[i] = RegisterStamp::HashOf(lines.Text(i));
                   }
               });
    SortOnTwoCores(keyed);
    return keyed;
}

using KeyedSpan = std::span<KeyedLine>;

// Lone prefixes' lines go to `out`; runs of equal ones, in reading order, to settle(run, complete).
template <typename Settle>
void ForEachTie(KeyedSpan sorted, std::vector<quint32> &out, Settle settle)
{
    for (size_t first = 0; first < sorted.size();) {
        size_t last = first + 1;
        while (last < sorted.size() && KeyedLine::SamePrefix(sorted[first], sorted[last]))
            ++last;
        if (last - first == 1)
            out.push_back(sorted[first].line);
        else
            settle(sorted.subspan(first, last - first), sorted[first].complete);
        first = last;
    }
}

std::vector<quint32> LinesOf(KeyedSpan entries)
{
    std::vector<quint32> indices;
    indices.reserve(entries.size());
    for (const KeyedLine &entry : entries)
        indices.push_back(entry.line);
    return indices;
}

// Keeps the first line read of each set with equal folds, ordered by fold and,
// unless `keysEqual`, by full key before that. `members` is in reading order.
void ResolveByFoldAndKey(const FileLines &lines, const RecordCollation &collation,
                         const std::vector<quint32> &members, bool keysEqual,
                         std::vector<quint32> &out)
{
    struct Member
    {
        QByteArray fold;
        quint32 line;
        std::vector<unsigned char> key;
    };
    std::vector<Member> folded;
    folded.reserve(members.size());
    for (quint32 line : members)
        folded.push_back({FoldCase(lines.Text(line)), line, {}});
    std::stable_sort(folded.begin(), folded.end(),
                     [](const Member &a, const Member &b) { return a.fold < b.fold; });
    const auto repeated = [](const Member &a, const Member &b) { return a.fold == b.fold; };
    folded.erase(std::unique(folded.begin(), folded.end(), repeated), folded.end());

    if (folded.size() > 1 && !keysEqual) {
        bool keyed = true;
        for (Member &member : folded)
            keyed = keyed && collation.AppendSortKey(lines.Text(member.line), member.key);
        if (keyed) {
            std::stable_sort(folded.begin(), folded.end(), [](const Member &a, const Member &b) {
                const size_t common = std::min(a.key.size(), b.key.size());
                const int order = std::memcmp(a.key.data(), b.key.data(), common);
                return order != 0 ? order < 0 : a.key.size() < b.key.size();
            });
        } else {
            // Lines too long for a key: compared directly, fewer and slower.
            std::stable_sort(folded.begin(), folded.end(), [&](const Member &a, const Member &b) {
                return collation.Compare(lines.Text(a.line), lines.Text(b.line)) < 0;
            });
        }
    }
    for (const Member &member : folded)
        out.push_back(member.line);
}

// Past this, full keys: few groups share so long a start, and a part is made from the line's start.
constexpr int MaximumPartOffset = 8 * PrefixSize;
constexpr size_t ParallelGroup = 50'000;

// Where members sharing their key's start may be cut so their rests order them (SplitBefore), or 0.
qsizetype SharedSplit(const FileLines &lines, const RecordCollation &collation, KeyedSpan members)
{
    const QByteArrayView first = lines.Text(members.front().line);
    qsizetype shared = first.size();
    for (const KeyedLine &member : members) {
        const QByteArrayView text = lines.Text(member.line);
        const qsizetype common = qMin(shared, text.size());
        shared = std::mismatch(first.begin(), first.begin() + common, text.begin()).first -
                 first.begin();
        if (shared == 0)
            return 0;
    }
    return collation.SplitBefore(first, shared);
}

// Orders a large group, whose keys of the rests from byte `skip` agree before `offset`, a key
// part at a time, holding no fold or full key per member. A run still tied is cut anew past
// its shared bytes, so a long shared start is read once, not once per part.
void ResolveByKeyParts(const FileLines &lines, const RecordCollation &collation, KeyedSpan members,
                       qsizetype skip, int offset, std::vector<quint32> &out)
{
    auto computeParts = [&](size_t, size_t first, size_t last, const RecordCollation &own) {
        for (size_t i = first; i < last; ++i) {
            KeyedLine &entry = members[i];
            entry.complete = own.SortKeyPart(lines.Text(entry.line).sliced(skip), offset,
                                             entry.prefix, PrefixSize);
        }
    };
    if (members.size() >= ParallelGroup)
        InParallel(members.size(), collation, computeParts);
    else
        computeParts(0, 0, members.size(), collation);
    std::sort(members.begin(), members.end()); // ties stay in reading order

    ForEachTie(members, out, [&](KeyedSpan run, bool complete) {
        if (complete) {
            ResolveByFoldAndKey(lines, collation, LinesOf(run), true, out);
            return;
        }
        const qsizetype split = SharedSplit(lines, collation, run);
        const int next = offset + PrefixSize;
        if (split > skip)
            ResolveByKeyParts(lines, collation, run, split, 0, out);
        else if (next > MaximumPartOffset)
            ResolveByFoldAndKey(lines, collation, LinesOf(run), false, out);
        else
            ResolveByKeyParts(lines, collation, run, skip, next, out);
    });
}

// Drops exact copies of earlier lines in place: the distinct members move to the front in
// reading order; returns their count. Meanwhile the prefixes (equal in a group, made anew
// later) hold the lines' hashes: sorted by them, copies meet without a table beside the group.
size_t KeepDistinct(const FileLines &lines, KeyedSpan group)
{
    static_assert(PrefixSize >= sizeof(size_t));
    const auto hashOf = [](const KeyedLine &entry) {
        size_t hash;
        std::memcpy(&hash, entry.prefix, sizeof hash);
        return hash;
    };
    for (KeyedLine &entry : group) {
        const size_t hash = qHash(lines.Text(entry.line));
        std::memcpy(entry.prefix, &hash, sizeof hash);
    }
    std::sort(group.begin(), group.end(), [&](const KeyedLine &a, const KeyedLine &b) {
        const size_t left = hashOf(a);
        const size_t right = hashOf(b);
        return left != right ? left < right : a.line < b.line;
    });
    size_t kept = 0;
    for (size_t first = 0; first < group.size();) {
        // A run of one hash, in reading order: a line is kept unless a kept one has its bytes.
        const size_t runKept = kept;
        size_t last = first;
        for (; last < group.size() && hashOf(group[last]) == hashOf(group[first]); ++last) {
            const QByteArrayView text = lines.Text(group[last].line);
            size_t k = runKept;
            while (k < kept && lines.Text(group[k].line) != text)
                ++k;
            if (k == kept)
                group[kept++] = group[last];
        }
        first = last;
    }
    std::sort(group.begin(), group.begin() + std::ptrdiff_t(kept),
              [](const KeyedLine &a, const KeyedLine &b) { return a.line < b.line; });
    return kept;
}

// Orders a group of tied prefixes, in reading order, keeping the first line read of each set
// of equal lines. Most are a few case variants of one card, settled by folds (full keys when
// these differ); a large group drops exact copies, then is ordered by key parts.
void ResolveTie(const FileLines &lines, bool completeKeys, const RecordCollation &collation,
                KeyedSpan group, std::vector<quint32> &out)
{
    constexpr size_t SmallGroup = 8;
    if (group.size() <= SmallGroup) {
        ResolveByFoldAndKey(lines, collation, LinesOf(group), completeKeys, out);
        return;
    }
    const KeyedSpan members = group.first(KeepDistinct(lines, group));
    if (completeKeys) {
        ResolveByFoldAndKey(lines, collation, LinesOf(members), true, out);
        return;
    }
    const qsizetype split = SharedSplit(lines, collation, members);
    if (split > 0)
        ResolveByKeyParts(lines, collation, members, split, 0, out);
    else
        ResolveByKeyParts(lines, collation, members, 0, PrefixSize, out);
}

} // namespace

QList<RecordLine> SortedUniqueLines(QByteArray data, const RecordCollation &collation,
                                    RegisterStamp *stamp)
{
    if (stamp)
        *stamp = {};
    if (data.isEmpty())
        return {};
    const FileLines lines(data);

    // Settle ties group by group; a group never spans two workers.
    std::vector<std::vector<quint32>> orders(WorkerCount(lines.Count()));
    std::vector<quint64> hashes;
    {
        std::vector<KeyedLine> keyed = KeyedLines(lines, collation, stamp ? &hashes : nullptr);
        auto groupStart = [&](size_t i) {
            while (i > 0 && i < keyed.size() && KeyedLine::SamePrefix(keyed[i - 1], keyed[i]))
                ++i;
            return i;
        };
        auto settle = [&](size_t worker, size_t begin, size_t end,
                          const RecordCollation &ownCollation) {
            std::vector<quint32> &order = orders[worker];
            order.reserve(end - begin);
            ForEachTie(KeyedSpan(keyed).subspan(begin, end - begin), order,
                       [&](KeyedSpan group, bool complete) {
                           ResolveTie(lines, complete, ownCollation, group, order);
                       });
        };
        InParallel(keyed.size(), collation, settle, groupStart);
    }

    QList<RecordLine> sorted;
    qsizetype total = 0;
    for (const std::vector<quint32> &order : orders)
        total += qsizetype(order.size());
    sorted.reserve(total);
    bool inFileOrder = true;
    qint64 previous = -1;
    for (const std::vector<quint32> &order : orders) {
        for (quint32 line : order) {
            sorted.append(lines.Slice(line));
            inFileOrder = inFileOrder && qint64(line) > previous;
            previous = line;
            if (stamp)
                stamp->AddHash(hashes[line]);
        }
    }
    if (!inFileOrder && sorted.size() >= LaidOutAnewFrom)
        LayOutInOrder(sorted);
    return sorted;
}

size_t FileFingerprint::HashOf(QByteArrayView part)
{
    return qHash(part, size_t(0x2545f4914f6cdd1dULL));
}

FileFingerprint FileFingerprint::Of(QByteArrayView bytes)
{
    constexpr qsizetype PartSize = DataFileParts::PartSize;
    FileFingerprint fingerprint;
    fingerprint.size = bytes.size();
    fingerprint.last = bytes.isEmpty() ? 0 : bytes.back();
    const size_t count = size_t((bytes.size() + PartSize - 1) / PartSize);
    fingerprint.parts.resize(count);
    const auto hashParts = [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            fingerprint.parts[i] =
                HashOf(bytes.sliced(qsizetype(i) * PartSize)
                           .first(qMin(PartSize, bytes.size() - qsizetype(i) * PartSize)));
    };
    const size_t workers = WorkerCount(count, 8);
    {
        std::vector<std::jthread> threads;
        for (size_t w = 1; w < workers; ++w)
            threads.emplace_back(hashParts, count * w / workers, count * (w + 1) / workers);
        hashParts(0, count / workers);
    }
    return fingerprint;
}

KnownOrderLines::KnownOrderLines(const QList<RecordLine> &known, const RegisterStamp &knownStamp,
                                 const RecordCollation &collation,
                                 const FileFingerprint *knownBytes)
    : m_known(known), m_knownStamp(knownStamp), m_collation(collation), m_knownBytes(knownBytes)
{
    Restart();
}

void KnownOrderLines::Restart()
{
    m_fingerprint = {};
    m_lines.clear();
    if (m_knownBytes)
        m_lines = m_known;
    else
        m_lines.reserve(m_known.size() + 1024);
    m_new.clear();
    m_newLines.clear();
    m_rest.clear();
    m_next = 0;
    m_previousKnown = -1;
    m_stamp = m_knownStamp;
    m_partial.clear();
    m_afterCr = false;
    m_inRest = m_knownBytes != nullptr; // the known bytes are the known lines
}

bool KnownOrderLines::Take(QByteArrayView part)
{
    const qint64 offset = m_fingerprint.size;
    m_fingerprint.size += part.size();
    m_fingerprint.last = part.back();
    m_fingerprint.parts.push_back(FileFingerprint::HashOf(part));
    if (!m_knownBytes)
        return Lines(part);
    const FileFingerprint &known = *m_knownBytes;
    if (offset >= known.size)
        return Lines(part);
    // The part of the known bytes in this part must be theirs; the lines
    // after them are read. A known last line without its end may go on.
    const qsizetype knownHere = qsizetype(qMin<qint64>(part.size(), known.size - offset));
    const size_t index = m_fingerprint.parts.size() - 1;
    const bool same = knownHere == part.size()
                          ? m_fingerprint.parts.back() == known.parts.at(index)
                          : FileFingerprint::HashOf(part.first(knownHere)) == known.parts.at(index);
    if (!same || (knownHere < part.size() && known.last != '\n' && known.last != '\r'))
        return false;
    if (knownHere == part.size() && offset + knownHere == known.size && known.last == '\r')
        m_afterCr = true;
    if (knownHere == part.size())
        return true;
    m_afterCr = known.last == '\r';
    m_inRest = true;
    return Lines(part.sliced(knownHere));
}

// Lines end at CR LF, a lone CR or a lone LF, as in SortedUniqueLines.
bool KnownOrderLines::Lines(QByteArrayView part)
{
    const char *bytes = part.data();
    const qsizetype size = part.size();
    qsizetype start = 0;
    if (m_afterCr && size > 0) {
        m_afterCr = false;
        if (bytes[0] == '\n')
            start = 1;
    }
    while (start < size) {
        const auto *lf = static_cast<const char *>(std::memchr(bytes + start, '\n', size - start));
        const qsizetype lfAt = lf ? lf - bytes : size;
        const auto *cr = static_cast<const char *>(std::memchr(bytes + start, '\r', lfAt - start));
        const qsizetype end = cr ? cr - bytes : lfAt;
        if (end == size) {
            m_partial.append(part.sliced(start));
            break;
        }
        bool kept;
        if (m_partial.isEmpty()) {
            kept = Line(part.sliced(start, end - start));
        } else {
            m_partial.append(part.sliced(start, end - start));
            kept = Line(m_partial);
            m_partial.clear();
        }
        if (!kept)
            return false;
        start = end + 1;
        if (bytes[end] == '\r') {
            if (start < size && bytes[start] == '\n')
                ++start;
            else if (start == size)
                m_afterCr = true;
        }
    }
    return true;
}

QByteArrayView KnownOrderLines::Previous() const
{
    if (m_previousKnown >= 0)
        return m_known.at(m_previousKnown);
    const NewLine &line = m_newLines.back();
    return QByteArrayView(m_new.constData() + line.start, line.size);
}

// A line of the file: taken in order, dropped as equal to the one before, or the rest's start.
bool KnownOrderLines::Line(QByteArrayView text)
{
    if (!m_inRest) {
        const bool nextKnown = m_next < m_known.size() && m_known.at(m_next) == text;
        // Known lines stand in order, so one after a known line needs no look.
        const int order = m_lines.isEmpty() || (nextKnown && m_previousKnown >= 0)
                              ? -1
                              : m_collation.Compare(Previous(), text);
        if (order == 0) {
            if (nextKnown)
                m_stamp.Remove(m_known.at(m_next++));
            return true;
        }
        if (order < 0) {
            Accept(text);
            return true;
        }
        m_inRest = true;
    }
    m_rest.append(text);
    m_rest.append('\n');
    return m_rest.size() <= MaximumRest;
}

// A line in order: a known one (passing over known ones the file no longer holds) or a new one.
void KnownOrderLines::Accept(QByteArrayView text)
{
    while (m_next < m_known.size() && m_known.at(m_next) != text &&
           m_collation.Compare(m_known.at(m_next), text) < 0)
        m_stamp.Remove(m_known.at(m_next++));
    if (m_next < m_known.size() && m_known.at(m_next) == text) {
        m_previousKnown = m_next;
        m_lines.append(m_known.at(m_next++));
        return;
    }
    m_previousKnown = -1;
    m_newLines.push_back({m_lines.size(), m_new.size(), text.size()});
    m_new.append(text);
    m_new.append('\0');
    m_lines.append(RecordLine());
    m_stamp.AddHash(RegisterStamp::HashOf(text));
}

std::optional<QList<RecordLine>> KnownOrderLines::Finish(RegisterStamp *stamp)
{
    if (m_knownBytes && m_fingerprint.size < m_knownBytes->size)
        return std::nullopt; // shorter: not a version that begins with them
    if (m_knownBytes)
        m_next = m_known.size(); // all of them taken
    if (!m_partial.isEmpty()) {
        const QByteArray last = std::exchange(m_partial, QByteArray());
        Line(last);
    }
    for (const NewLine &line : m_newLines)
        m_lines[line.position] = SliceOf(m_new, line.start, line.size);
    while (m_next < m_known.size())
        m_stamp.Remove(m_known.at(m_next++));
    QList<RecordLine> lines = std::exchange(m_lines, {});
    if (!m_rest.isEmpty()) {
        const QList<RecordLine> rest = SortedUniqueLines(std::exchange(m_rest, {}), m_collation);
        // Each line of the rest goes where a binary search puts it; a line
        // equal to one in order before it was read later, and is dropped.
        constexpr qsizetype FewInPlace = 64;
        const auto before = [&](const RecordLine &a, const RecordLine &b) {
            return m_collation.Compare(a, b) < 0;
        };
        QList<RecordLine> merged;
        if (rest.size() > FewInPlace)
            merged.reserve(lines.size() + rest.size());
        const bool inPlace = rest.size() <= FewInPlace;
        qsizetype from = 0;
        for (const RecordLine &line : rest) {
            const qsizetype at =
                std::lower_bound(lines.cbegin() + from, lines.cend(), line, before) -
                lines.cbegin();
            const bool equal = at < lines.size() && m_collation.Compare(lines.at(at), line) == 0;
            if (!inPlace)
                merged.append(lines.cbegin() + from, lines.cbegin() + at);
            from = at;
            if (equal)
                continue;
            m_stamp.Add(line);
            if (inPlace) {
                lines.insert(at, line);
                from = at + 1;
            } else {
                merged.append(line);
            }
        }
        if (!inPlace) {
            merged.append(lines.cbegin() + from, lines.cend());
            lines = std::move(merged);
        }
    }
    *stamp = m_stamp;
    return lines;
}
