#pragma once

#include "record/recordline.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// A version of the register by its cards, the same for the same lines in any
// order and kept up to date card by card: a count and a sum of 64-bit line hashes.
class RegisterStamp
{
public:
    static RegisterStamp Of(const QList<RecordLine> &lines);
    void Add(const RecordLine &line);
    void Remove(const RecordLine &line);
    // The hash a line adds, for stamps made where the lines are read.
    static quint64 HashOf(QByteArrayView line);
    void AddHash(quint64 lineHash);
    // 32 hex digits; the sum keyed while a locked register is in use
    // (LockedRegisterKeys), so that a card's stamp cannot be checked
    // against a guess.
    QByteArray Key() const;
    bool operator==(const RegisterStamp &) const = default;

private:
    quint64 m_count = 0;
    quint64 m_sum = 0;
};
