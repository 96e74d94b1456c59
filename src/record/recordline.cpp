/*
 * Splits a card's line into its fields, joins the fields again, and prepares or erases line bytes.
 * Fields are taken out as views into the line and copied only where a result has to own its bytes.
 * RecordFields reads and writes its six members in one fixed order, so a line's fields keep their
 * places on the way through. Wiping works on the shared buffers behind the lines and depends on
 * their reference counts.
 */
#include "record/recordline.h"

#include <QStringDecoder>

#include <QHash>
#include <unicode/utf8.h>

#include <algorithm>

#include <sodium.h>

QByteArray GetField(const QByteArray &delimiter, const QByteArray &source, int n)
{
    return FieldView(delimiter, source, n).toByteArray();
}

// The result points into source, so it is valid only while those bytes are.
QByteArrayView FieldView(QByteArrayView delimiter, QByteArrayView source, int n)
{
    if (delimiter.isEmpty() || n < 1)
        return {};

    // Walk the source as if a missing final delimiter were appended, without a copy.
    QByteArrayView rest(source);
    // With ";" as delimiter, "a;b" and "a;b;" both give "b" as field 2 and nothing as field 3.
    bool virtualDelimiter = rest.isEmpty() || !rest.endsWith(delimiter);
    QByteArrayView field;
    for (int i = 0; i < n; ++i) {
        qsizetype at = rest.indexOf(delimiter);
        if (at < 0 && virtualDelimiter) {
            virtualDelimiter = false;
            field = rest;
            rest = {};
        } else if (at < 0) {
            field = {};
        } else {
            field = rest.first(at);
            rest = rest.sliced(at + delimiter.size());
        }
    }
    return field;
}

QString DisplayText(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end count as an error, so such bytes are shown as
    // Latin-1 too.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

RecordFields RecordFields::FromLine(const RecordLine &line)
{
    RecordFields fields;
    for (int n = 1; n <= 6; ++n)
        fields.Field(n) = CardField(line, n).toByteArray();
    return fields;
}

// n runs from 1 to 6, in the same order as in ToLine.
QByteArray &RecordFields::Field(int n)
{
    QByteArray *const fields[] = {&PhoneNumber, &Pin1, &Pin2, &Puk1, &Puk2, &SimNumber};
    return *fields[n - 1];
}

RecordLine RecordFields::ToLine() const
{
    const QByteArray *fields[] = {&PhoneNumber, &Pin1, &Pin2, &Puk1, &Puk2, &SimNumber};
    RecordLine line;
    qsizetype size = 5;
    for (const QByteArray *field : fields)
        size += field->size();
    line.reserve(size);
    for (const QByteArray *field : fields) {
        // An empty first field still gets its separator, so six empty fields give five separators.
        if (!line.isEmpty() || field != fields[0])
            line += RecordSeparator;
        line += *field;
    }
    return line;
}

QByteArrayView Utf8Start(QByteArrayView bytes, qsizetype maxBytes)
{
    if (bytes.size() <= maxBytes)
        return bytes;
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    int32_t end = int32_t(qMax<qsizetype>(maxBytes, 0));
    // Steps back when the cut falls inside a character: "é" (C3 A9) with maxBytes 1 gives nothing,
    // not a lone C3.
    U8_SET_CP_START(data, 0, end);
    return bytes.first(end);
}

void WipeLinesHeldOnlyBy(std::initializer_list<const QList<RecordLine> *> lists)
{
    // Lists that share their elements count once.
    QList<const QList<RecordLine> *> distinct;
    for (const QList<RecordLine> *lines : lists) {
        if (std::none_of(distinct.cbegin(), distinct.cend(), [&](const QList<RecordLine> *seen) {
                return seen->constData() == lines->constData();
            }))
            distinct.append(lines);
    }
    // Reaches the buffer without detaching, which would wipe a fresh copy instead.
    const auto bufferOf = [](const RecordLine &line) {
        return const_cast<RecordLine &>(line).data_ptr().d_ptr();
    };
    // Most lines lie in the buffer of the line before: it is looked up once a run.
    QHash<QArrayData *, int> held;
    QArrayData *last = nullptr;
    int *lastCount = nullptr;
    for (const QList<RecordLine> *lines : std::as_const(distinct)) {
        for (const RecordLine &line : *lines) {
            QArrayData *buffer = bufferOf(line);
            if (!buffer)
                continue;
            if (buffer != last) {
                last = buffer;
                // The pointer stays valid because the hash grows only here, where it is taken
                // anew.
                lastCount = &held[buffer];
            }
            ++*lastCount;
        }
    }
    for (const QList<RecordLine> *lines : std::as_const(distinct)) {
        for (const RecordLine &line : *lines) {
            QArrayData *buffer = bufferOf(line);
            // An equal count means no holder outside these lists; if 3 lines here share a buffer
            // counted 4 times, it is left alone.
            if (buffer && buffer->ref_.loadRelaxed() == held.value(buffer))
                sodium_memzero(const_cast<char *>(line.constData()), size_t(line.size()));
        }
    }
}
