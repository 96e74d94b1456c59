// Command-line driver for comparing the store with other tools on the same
// files (see compare.sh). Prints seconds for the timed step where it says so.
//   store_tool generate COUNT FILE   write a generated register
//   store_tool load FILE             load the register (time the process)
//   store_tool save FILE OUT         load, then print the seconds to save to OUT
//   store_tool addsave FILE OUT      copy FILE to OUT and open it as the program does, then
//                                    print the seconds to save one new card there (as Ment does)
#include "cardgen.h"
#include "record/cardregister.h"
#include "record/recordstore.h"
#include "storesave.h"

#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "generate") == 0) {
        QFile file(QString::fromLocal8Bit(argv[3]));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(AsDataFile(GenerateCards(std::atoi(argv[2]))));
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "addsave") == 0) {
        const QString out = QString::fromLocal8Bit(argv[3]);
        QFile::remove(out);
        if (!QFile::copy(QString::fromLocal8Bit(argv[2]), out))
            return 1;
        CardRegister cards;
        cards.Open(out);
        const RecordLine card = "Új Kártya +36 30 999 9999,1,2,3,4,5";
        QElapsedTimer timer;
        timer.start();
        cards.SaveCard(card, -1);
        std::printf("%.6f\n", double(timer.nsecsElapsed()) / 1e9);
        return 0;
    }
    if (argc >= 3) {
        RecordStore store;
        store.Load(QString::fromLocal8Bit(argv[2]));
        if (std::strcmp(argv[1], "load") == 0) {
            std::printf("%d\n", store.Count());
            return 0;
        }
        if (argc >= 4) {
            const QString out = QString::fromLocal8Bit(argv[3]);
            QElapsedTimer timer;
            timer.start();
            SaveStore(store, out);
            std::printf("%.6f\n", double(timer.nsecsElapsed()) / 1e9);
            return 0;
        }
    }
    std::fprintf(stderr, "usage: store_tool generate COUNT FILE | load FILE | save FILE OUT | "
                         "addsave FILE OUT\n");
    return 2;
}
