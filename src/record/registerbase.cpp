#include "record/registerbase.h"

QList<RecordLine> RegisterBase::ReadFile(const QString &fileName, const RecordCollation &collation,
                                         FileIdentity *identity)
{
    if (!fileRead || !(IdentityOf(fileName) == fileRead->identity)) {
        FileIdentity read;
        QList<RecordLine> lines = SortedUniqueLines(ReadFinalDataFile(fileName, &read), collation);
        fileRead = FileRead{read, std::move(lines)};
    }
    if (identity)
        *identity = fileRead->identity;
    return fileRead->lines;
}
