/*
 * Reduces a set of register lines to a count and a wrapping sum of their 64-bit hashes, so a line
 * can be added or removed without going over the others. Key writes both numbers as fixed-width
 * hex, passing the sum through the locked register's keys when some are set.
 */
#include "record/registerstamp.h"

#include "record/registerseal.h"

#include <QtEndian>

namespace {

// A 64-bit hash of a line, the same on every machine (words read as little-endian).
quint64 LineHash(QByteArrayView bytes)
{
    constexpr quint64 Multiplier = 0x9fb21c651e98df25ULL;
    // The size is mixed in because the zero-filled tail cannot tell "a" from "a" followed by a
    // NUL.
    quint64 h = 0x9e3779b97f4a7c15ULL ^ quint64(bytes.size());
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    for (; left >= 8; left -= 8, data += 8) {
        h = (h ^ qFromLittleEndian<quint64>(data)) * Multiplier;
        h ^= h >> 29;
    }
    quint64 tail = 0;
    for (qsizetype i = 0; i < left; ++i)
        tail |= quint64(uchar(data[i])) << (8 * i);
    h = (h ^ tail) * Multiplier;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

} // namespace

RegisterStamp RegisterStamp::Of(const QList<RecordLine> &lines)
{
    RegisterStamp stamp;
    for (const RecordLine &line : lines)
        stamp.Add(line);
    return stamp;
}

void RegisterStamp::Add(const RecordLine &line)
{
    AddHash(LineHash(line));
}

quint64 RegisterStamp::HashOf(QByteArrayView line)
{
    return LineHash(line);
}

void RegisterStamp::AddHash(quint64 lineHash)
{
    ++m_count;
    // Unsigned wrap-around is harmless: Remove subtracts the same hash modulo 2^64, in whatever
    // order lines came.
    m_sum += lineHash;
}

void RegisterStamp::Remove(const RecordLine &line)
{
    --m_count;
    m_sum -= LineHash(line);
}

QByteArray RegisterStamp::Key() const
{
    const std::shared_ptr<const SealKeys> keys = LockedRegisterKeys();
    const quint64 sum = keys ? keys->StampSumOf(m_count, m_sum) : m_sum;
    return QByteArray::number(m_count, 16).rightJustified(16, '0') +
           QByteArray::number(sum, 16).rightJustified(16, '0');
}
