#pragma once

#include "record/cardhistory.h"
#include "record/datafile.h"
#include "record/recordcollation.h"
#include "record/recordline.h"

#include <QList>

#include <optional>
#include <vector>

// A data file's lines (each ended by CR LF, a lone CR or a lone LF; a final end adds no empty
// line), sorted by the collation, with only the first read of each set of equal lines. They
// share the file's buffer; *stamp, when given, is their RegisterStamp, made as they are read.
QList<RecordLine> SortedUniqueLines(QByteArray data, const RecordCollation &collation,
                                    RegisterStamp *stamp = nullptr);

// Which bytes a version of a file held, as hashes of its parts (DataFileParts),
// so a later version can be told to begin with them; this run's own, never stored.
struct FileFingerprint
{
    qint64 size = 0;
    char last = 0; // the last byte, when size > 0
    std::vector<size_t> parts;

    static size_t HashOf(QByteArrayView part);
    // Of bytes held whole; made on all cores.
    static FileFingerprint Of(QByteArrayView bytes);
    bool operator==(const FileFingerprint &) const = default;
};

// SortedUniqueLines of a file read in parts (ReadFinalDataFileInParts), without sorting what is in
// order: a version written or read here with lines appended, or another copy's sorted one. A line
// equal to the known version's next is shared; the collation compares only where the file differs.
// The rest, from the first line out of order, is sorted alone and merged in; past MaximumRest bytes
// Take returns false: sort the file whole. With `knownBytes`, the known lines' file's fingerprint,
// only lines after those bytes are read; a file not beginning with them is given up.
class KnownOrderLines : public DataFileParts
{
public:
    static constexpr qsizetype MaximumRest = 4 << 20;

    // `known` and `collation` must outlive this; `knownStamp` is known's.
    KnownOrderLines(const QList<RecordLine> &known, const RegisterStamp &knownStamp,
                    const RecordCollation &collation, const FileFingerprint *knownBytes = nullptr);
    void Restart() override;
    bool Take(QByteArrayView part) override;
    // Once all is taken: its lines and *stamp; nothing unless the file begins with the known bytes.
    std::optional<QList<RecordLine>> Finish(RegisterStamp *stamp);
    const FileFingerprint &Fingerprint() const { return m_fingerprint; }

private:
    bool Lines(QByteArrayView bytes);
    bool Line(QByteArrayView text);
    void Accept(QByteArrayView text);
    QByteArrayView Previous() const;

    const QList<RecordLine> &m_known;
    const RegisterStamp m_knownStamp;
    const RecordCollation &m_collation;
    const FileFingerprint *const m_knownBytes;
    FileFingerprint m_fingerprint;
    QList<RecordLine> m_lines; // the lines in order; new ones filled in by Finish
    QByteArray m_new;          // their bytes, each followed by a NUL
    struct NewLine
    {
        qsizetype position; // in m_lines
        qsizetype start;    // in m_new
        qsizetype size;
    };
    std::vector<NewLine> m_newLines;
    QByteArray m_rest;              // the lines from the first out of order, LF-terminated
    qsizetype m_next = 0;           // the first known line not yet met
    qsizetype m_previousKnown = -1; // the last line taken, when it is a known one
    RegisterStamp m_stamp;
    QByteArray m_partial;   // a line begun in the part before
    bool m_afterCr = false; // the part before ended with CR: an LF next is its end
    bool m_inRest = false;
};
