#pragma once

#include "record/recordline.h"

#include <QList>
#include <QString>

// The data file: the executable's directory followed by "chipnote.txt".
// Computed afresh on each call; the working directory plays no part.
QString DataFileName();

// True when the path names an existing entry that is not a directory.
bool DataFileExists(const QString &fileName);

// The whole file as bytes, unconverted. Throws EFOpenError when it cannot be
// opened or a read fails part-way.
QByteArray ReadDataFile(const QString &fileName);

// Replaces the file with the lines, each followed by CR LF. The new content
// goes to a temporary file beside the target, is synced, and only then takes
// the target's place, so a failure leaves the old file byte for byte as it
// was. A new file is owner-only; an existing one keeps its mode, and a
// symbolic link stays a link whose target is replaced.
// Throws EFCreateError or EWriteError.
void WriteDataFile(const QString &fileName, const QList<RecordLine> &lines);
