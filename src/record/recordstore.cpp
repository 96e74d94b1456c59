/*
 * Keeps card lines in one sorted list, so that lookups, inserts and prefix ranges are binary
 * searches instead of scans. The collation fixed at construction decides both order and equality,
 * and the searches hold only while the list is sorted by it. Add and IndexOf both go through Find,
 * while PrefixRange compares sort keys against two bounds.
 */
#include "record/recordstore.h"

#include "record/datafile.h"
#include "record/sortedlines.h"

#include <algorithm>

RecordStore::RecordStore(const QLocale &collation)
    : m_collation(std::make_unique<RecordCollation>(collation))
{
}

RecordStore::RecordStore(const RecordStore &other)
    : m_collation(other.m_collation->Clone()), m_lines(other.m_lines)
{
}

RecordStore::~RecordStore() = default;

void RecordStore::Load(const QString &fileName, FileIdentity *identity, RegisterStamp *stamp)
{
    // Cleared before the read: when reading throws, the assignment below is skipped and the old
    // lines would otherwise stay.
    m_lines.clear();
    m_lines = SortedUniqueLines(ReadDataFile(fileName, identity), *m_collation, stamp);
}

int RecordStore::Find(const RecordLine &line, bool *found) const
{
    int low = 0;
    int high = Count() - 1;
    *found = false;
    while (low <= high) {
        const int probe = low + (high - low) / 2;
        const int order = m_collation->Compare(m_lines.at(probe), line);
        if (order < 0) {
            low = probe + 1;
        } else {
            high = probe - 1;
            if (order == 0) {
                *found = true;
                return probe;
            }
        }
    }
    // Lines before low sort below the sought one, the rest above it. With three lines and a value
    // between the last two, the probes are 1 and 2, and low ends at 2, where an insert keeps the
    // order.
    return low;
}

void RecordStore::Add(const RecordLine &line)
{
    bool found;
    const int position = Find(line, &found);
    if (!found)
        m_lines.insert(position, line);
}

void RecordStore::Delete(int position)
{
    m_lines.removeAt(position);
}

int RecordStore::IndexOf(const RecordLine &line) const
{
    bool found;
    const int position = Find(line, &found);
    return found ? position : -1;
}

std::pair<int, int> RecordStore::PrefixRange(QByteArrayView prefix) const
{
    std::vector<unsigned char> lower;
    std::vector<unsigned char> upper;
    if (!m_collation->PrefixBounds(prefix, lower, upper))
        return {0, 0};
    std::vector<unsigned char> key;
    const auto firstNotBelow = [&](int from, const std::vector<unsigned char> &bound) {
        int low = from;
        int high = Count();
        while (low < high) {
            const int probe = low + (high - low) / 2;
            // A line's start far beyond the prefix places it as the whole
            // line does, and keeps a huge value's key small.
            const QByteArrayView line = m_lines.at(probe);
            key.clear();
            m_collation->AppendSortKey(line.first(qMin(line.size(), prefix.size() + 4096)), key);
            if (std::lexicographical_compare(key.begin(), key.end(), bound.begin(), bound.end()))
                low = probe + 1;
            else
                high = probe;
        }
        return low;
    };
    const int first = firstNotBelow(0, lower);
    // The search for the end can start at first, since lines before it are already below the lower
    // bound.
    const int last = firstNotBelow(first, upper);
    return first < last ? std::pair{first, last} : std::pair{0, 0};
}
