#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <initializer_list>
#include <span>

// A SIM card as stored: six fields joined by ",", no quoting, no line end, bytes as typed (UTF-8).
using RecordLine = QByteArray;

inline constexpr char RecordSeparator = ',';

// Lines as consecutive runs, so a store's lines with one card inserted need no copy of the store.
using LineRuns = std::span<const std::span<const RecordLine>>;

// The n-th (1-based) field of a delimited line; empty when there is none. A
// trailing delimiter adds no empty field: "a,b," and "a,b" split alike.
QByteArray GetField(const QByteArray &delimiter, const QByteArray &source, int n);
// The same field as a view into the source, without copying it.
QByteArrayView FieldView(QByteArrayView delimiter, QByteArrayView source, int n);
// Field n (1-6) of a card line, as a view into it.
inline QByteArrayView CardField(QByteArrayView line, int n)
{
    return FieldView(QByteArrayView(&RecordSeparator, 1), line, n);
}

// A value's bytes as text to show: UTF-8 when they are, else one character per
// byte (ISO 8859-1), so an older 8-bit file stays readable, not replacement marks.
QString DisplayText(QByteArrayView bytes);

// At most maxBytes of the text's start, never ending inside a UTF-8 character (as ICU sees it).
QByteArrayView Utf8Start(QByteArrayView bytes, qsizetype maxBytes);

// The six values of a card in their stored order.
struct RecordFields
{
    QByteArray PhoneNumber;
    QByteArray Pin1;
    QByteArray Pin2;
    QByteArray Puk1;
    QByteArray Puk2;
    QByteArray SimNumber;

    static RecordFields FromLine(const RecordLine &line);
    RecordLine ToLine() const;
    // Field n (1-6) in the stored order.
    QByteArray &Field(int n);

    bool operator==(const RecordFields &) const = default;
};

// Zeroes the cards' bytes where they lie, in the buffers that only these
// lists hold (one buffer may hold many lines): a locked register's cards do
// not stay in freed memory. A buffer that a copy held elsewhere shares is
// left to its holder, as is memory not a line's own (raw data).
void WipeLinesHeldOnlyBy(std::initializer_list<const QList<RecordLine> *> lists);
