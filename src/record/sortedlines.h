#pragma once

#include "record/cardhistory.h"
#include "record/recordcollation.h"
#include "record/recordline.h"

#include <QList>

// Splits a data file's bytes into lines (CR LF, lone CR and lone LF each end
// a line; a final terminator adds no empty line) and returns them sorted by
// the collation, keeping only the first line read of each group of equal
// lines. The lines share the file's buffer rather than copying it.
// *stamp, when given, is the lines' RegisterStamp, made as they are read.
QList<RecordLine> SortedUniqueLines(QByteArray data, const RecordCollation &collation,
                                    RegisterStamp *stamp = nullptr);
