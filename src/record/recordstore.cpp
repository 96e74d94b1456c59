#include "record/recordstore.h"

#include "record/datafile.h"
#include "record/sortedlines.h"

RecordStore::RecordStore(const QLocale &collation)
    : m_collation(std::make_unique<RecordCollation>(collation))
{
}

RecordStore::RecordStore(const RecordStore &other)
    : m_collation(other.m_collation->Clone()), m_lines(other.m_lines)
{
}

RecordStore::~RecordStore() = default;

void RecordStore::Load(const QString &fileName, FileIdentity *identity)
{
    m_lines.clear();
    m_lines = SortedUniqueLines(ReadDataFile(fileName, identity), *m_collation);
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

void RecordStore::Save(const QString &fileName, FileIdentity *identity) const
{
    WriteDataFile(fileName, m_lines, identity);
}
