#include "record/sortedlines.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct LineSpan
{
    qsizetype offset;
    qsizetype size;
};

// Finds the lines and overwrites the first byte of each terminator with NUL,
// so every line handed out as a slice of the buffer is NUL-terminated like
// any other QByteArray.
std::vector<LineSpan> SplitLines(char *bytes, qsizetype size)
{
    std::vector<LineSpan> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.push_back({start, i - start});
        bytes[i] = '\0';
        if (c == '\r' && i + 1 < size && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < size)
        lines.push_back({start, size - start});
    return lines;
}

// A line of the buffer that shares the buffer's storage instead of copying
// it; the buffer lives as long as any of its lines.
RecordLine SliceOf(QByteArray &buffer, const LineSpan &span)
{
    if (span.size == 0)
        return RecordLine();
    QByteArray::DataPointer &whole = buffer.data_ptr();
    whole.d_ptr()->ref();
    return RecordLine(QByteArray::DataPointer(whole.d_ptr(), whole.data() + span.offset, span.size));
}

struct KeyedLine
{
    const char *key; // NUL-terminated collation sort key
    quint32 line;    // index into the file's lines, i.e. reading order
};

// Sort keys of lines [first, last), written into one arena per worker.
struct KeyBatch
{
    std::vector<unsigned char> arena;
    std::vector<size_t> offsets;
};

void ComputeKeys(const char *bytes, const std::vector<LineSpan> &lines, size_t first, size_t last,
                 const RecordCollation &collation, KeyBatch &batch)
{
    qsizetype textBytes = 0;
    for (size_t i = first; i < last; ++i)
        textBytes += lines[i].size;
    batch.arena.reserve(size_t(textBytes) * 3 / 2 + (last - first) * 4);
    batch.offsets.reserve(last - first);
    for (size_t i = first; i < last; ++i) {
        batch.offsets.push_back(batch.arena.size());
        collation.AppendSortKey(QByteArrayView(bytes + lines[i].offset, lines[i].size),
                                batch.arena);
    }
}

std::vector<KeyBatch> ComputeAllKeys(const char *bytes, const std::vector<LineSpan> &lines,
                                     const RecordCollation &collation)
{
    constexpr size_t LinesPerWorker = 50'000;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::clamp<size_t>(lines.size() / LinesPerWorker, 1, std::min<size_t>(cores, 8));
    std::vector<KeyBatch> batches(workers);
    const size_t share = (lines.size() + workers - 1) / workers;
    auto range = [&](size_t w) {
        return std::pair(std::min(w * share, lines.size()), std::min((w + 1) * share, lines.size()));
    };

    std::vector<std::unique_ptr<RecordCollation>> clones;
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
        clones.push_back(collation.Clone());
        threads.emplace_back([&, w, clone = clones.back().get()] {
            auto [first, last] = range(w);
            ComputeKeys(bytes, lines, first, last, *clone, batches[w]);
        });
    }
    auto [first, last] = range(0);
    ComputeKeys(bytes, lines, first, last, collation, batches[0]);
    for (std::thread &thread : threads)
        thread.join();
    return batches;
}

} // namespace

QList<RecordLine> SortedUniqueLines(QByteArray data, const RecordCollation &collation)
{
    if (data.isEmpty())
        return {};
    char *bytes = data.data();
    const std::vector<LineSpan> lines = SplitLines(bytes, data.size());

    std::vector<KeyBatch> batches = ComputeAllKeys(bytes, lines, collation);
    std::vector<KeyedLine> keyed;
    keyed.reserve(lines.size());
    for (const KeyBatch &batch : batches) {
        for (size_t offset : batch.offsets) {
            keyed.push_back({reinterpret_cast<const char *>(batch.arena.data() + offset),
                             quint32(keyed.size())});
        }
    }

    // Reading order breaks ties, so the first line read leads its group.
    std::sort(keyed.begin(), keyed.end(), [](const KeyedLine &a, const KeyedLine &b) {
        const int order = std::strcmp(a.key, b.key);
        return order != 0 ? order < 0 : a.line < b.line;
    });

    QList<RecordLine> sorted;
    sorted.reserve(qsizetype(keyed.size()));
    auto textOf = [&](quint32 line) {
        return QByteArrayView(bytes + lines[line].offset, lines[line].size);
    };
    std::vector<std::pair<QByteArray, quint32>> group;
    for (size_t first = 0; first < keyed.size();) {
        size_t last = first + 1;
        while (last < keyed.size() && std::strcmp(keyed[first].key, keyed[last].key) == 0)
            ++last;
        if (last - first == 1) {
            sorted.append(SliceOf(data, lines[keyed[first].line]));
        } else {
            // Equal keys: order by the folded bytes, then drop repeats.
            group.clear();
            for (size_t i = first; i < last; ++i)
                group.emplace_back(FoldCase(textOf(keyed[i].line)), keyed[i].line);
            std::stable_sort(group.begin(), group.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            for (size_t i = 0; i < group.size(); ++i) {
                if (i == 0 || group[i].first != group[i - 1].first)
                    sorted.append(SliceOf(data, lines[group[i].second]));
            }
        }
        first = last;
    }
    return sorted;
}
