/*
 * Reads the register's file by the cheapest way that works and remembers the result for the length
 * of a save. Reading in parts against known lines comes first, and a whole read with sorting is
 * the fallback. RegisterBase::ReadFile compares file identities to decide whether the remembered
 * lines still serve.
 */
#include "record/registerbase.h"

namespace {

// Read in parts against `known`; false when the file is not them in order
// with lines added.
bool ReadAgainstKnown(const QString &fileName, const RecordCollation &collation,
                      const QList<RecordLine> &known, const RegisterStamp &knownStamp,
                      const FileFingerprint *knownBytes, ReadRegister &read)
{
    KnownOrderLines lines(known, knownStamp, collation, knownBytes);
    if (!ReadFinalDataFileInParts(fileName, lines, &read.identity))
        return false;
    // An empty result rejects the file even though it was read to its end, so lines and bytes are
    // filled in only after this check.
    std::optional<QList<RecordLine>> taken = lines.Finish(&read.stamp);
    if (!taken)
        return false;
    read.lines = std::move(*taken);
    read.bytes = lines.Fingerprint();
    return true;
}

} // namespace

ReadRegister ReadRegisterFile(const QString &fileName, const RecordCollation &collation,
                              const QList<RecordLine> &known, const RegisterStamp &knownStamp,
                              const std::optional<FileFingerprint> &knownBytes)
{
    ReadRegister read;
    // Tried with the fingerprint first, when there is one, then against the known lines without
    // it. A failed try may have set the identity already; the next one is given the same field to
    // fill.
    if ((knownBytes &&
         ReadAgainstKnown(fileName, collation, known, knownStamp, &*knownBytes, read)) ||
        ReadAgainstKnown(fileName, collation, known, knownStamp, nullptr, read))
        return read;
    QByteArray bytes = ReadFinalDataFile(fileName, &read.identity);
    read.bytes = FileFingerprint::Of(bytes);
    read.lines = SortedUniqueLines(std::move(bytes), collation, &read.stamp);
    return read;
}

QList<RecordLine> RegisterBase::ReadFile(const QString &fileName, const RecordCollation &collation,
                                         FileIdentity *identity)
{
    if (!fileRead || !(IdentityOf(fileName) == fileRead->identity)) {
        ReadRegister read = ReadRegisterFile(fileName, collation, lines, Stamp(), bytes);
        // Kept apart from the base's own lines, which a merge still needs unchanged as its common
        // ancestor.
        fileRead = FileRead{read.identity, std::move(read.lines)};
    }
    if (identity)
        *identity = fileRead->identity;
    return fileRead->lines;
}
