/*
 * Does one save or read of a data file as the environment asks and reports the outcome as printed
 * text and an exit code, which a parent test can compare.
 */
#include "savechild.h"

#include "record/datafile.h"
#include "record/recorderrors.h"

#include <cstdio>

int DataFileChildWhenAsked()
{
    const QString save = qEnvironmentVariable("CHIPNOTE_TEST_SAVE");
    const QString read = qEnvironmentVariable("CHIPNOTE_TEST_READ");
    const bool final = qEnvironmentVariableIsSet("CHIPNOTE_TEST_READ_FINAL");
    if (save.isEmpty() && read.isEmpty())
        return -1;
    try {
        // A save request wins when both variables are set; the read is then ignored.
        if (!save.isEmpty()) {
            WriteDataFile(save, {"new,1"});
            std::printf("saved\n");
        } else {
            const QByteArray bytes = final ? ReadFinalDataFile(read) : ReadDataFile(read);
            std::printf("read %lld bytes\n", qlonglong(bytes.size()));
        }
        return 0;
    } catch (const RecordFileError &error) {
        std::printf("error: %s\n", error.what());
        std::fprintf(stderr, "%s\n", qPrintable(error.Detail()));
        return 1;
    }
}
