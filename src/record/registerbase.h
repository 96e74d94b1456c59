#pragma once

#include "record/datafile.h"
#include "record/recordcollation.h"
#include "record/recordline.h"
#include "record/registerstamp.h"
#include "record/sortedlines.h"

#include <QList>
#include <QString>

#include <optional>

// The register's file, read once final, sorted and without duplicates.
struct ReadRegister
{
    QList<RecordLine> lines;
    FileIdentity identity;
    RegisterStamp stamp;
    std::optional<FileFingerprint> bytes;
};
// A file that is `known` (the lines of the file with the fingerprint
// `knownBytes`, when given) in order with lines added, as this program or
// an appending one leaves it, is read in parts against them (see
// KnownOrderLines); any other is read and sorted whole. Throws EFOpenError.
ReadRegister ReadRegisterFile(const QString &fileName, const RecordCollation &collation,
                              const QList<RecordLine> &known, const RegisterStamp &knownStamp,
                              const std::optional<FileFingerprint> &knownBytes);

// What every merge of one register is made against: the lines its file
// held when this run last read or wrote it, that file's identity, and the
// cards deleted from the store since (the store is the base without them
// until the next save).
struct RegisterBase
{
    QList<RecordLine> lines;
    FileIdentity identity; // a file that does not exist yet, until loaded
    // The lines' stamp, when known, and the fingerprint of the file they
    // were read from (none once this run wrote the file: its lines in order
    // then).
    std::optional<RegisterStamp> stamp;
    std::optional<FileFingerprint> bytes;
    QList<RecordLine> deletedLines;
    FileIdentity lastWritten; // the register as this run last wrote it

    // The stamp, made from the lines when not yet known.
    const RegisterStamp &Stamp()
    {
        if (!stamp)
            stamp = RegisterStamp::Of(lines);
        return *stamp;
    }
    QByteArray StampKeyIfKnown() const { return stamp ? stamp->Key() : QByteArray(); }

    // The file's lines (ReadRegisterFile, against the base); a file read
    // earlier in the same save, and unchanged since, is not read again.
    QList<RecordLine> ReadFile(const QString &fileName, const RecordCollation &collation,
                               FileIdentity *identity = nullptr);
    // The save is over: what it read is let go.
    void ForgetFileRead() { fileRead.reset(); }

private:
    struct FileRead
    {
        FileIdentity identity;
        QList<RecordLine> lines;
    };
    std::optional<FileRead> fileRead;
};
