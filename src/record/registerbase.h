#pragma once

#include "record/datafile.h"
#include "record/recordline.h"
#include "record/registerstamp.h"
#include "record/sortedlines.h"

#include <QList>

#include <optional>

// The base of one register in this run: the lines its file held when this
// run last read or wrote it, that file's identity, and the cards deleted
// from the store since (the store is the base without them until the next
// save). Every merge of the register is made against it.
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
};
