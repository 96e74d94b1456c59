#pragma once

#include <QByteArray>
#include <QList>

// Realistic generated registers for the benchmarks: Hungarian phone numbers,
// some prefixed with a Hungarian name, PINs, PUKs and SIM numbers; about one
// card in twenty repeats an earlier one in other letter case; shuffled.
QList<QByteArray> GenerateCards(int count, quint32 seed = 42);

// The cards as a data file, each line followed by CR LF.
QByteArray AsDataFile(const QList<QByteArray> &cards);
