#pragma once

#include "record/datafile.h"
#include "record/recordstore.h"

#include <QString>

// Writes every line of the store, each followed by CR LF, over the file as
// it is: no merge with what another writer put there (see WriteDataFile).
// For fixtures and measurements; the program saves through its register.
// Throws EFCreateError or EWriteError.
inline void SaveStore(const RecordStore &store, const QString &fileName,
                      FileIdentity *identity = nullptr)
{
    WriteDataFile(fileName, store.Lines(), identity);
}
