// Saves new cards through the program's own save path, as the record window's
// "Ment" does: opens the register beside which it is told (merging conflict
// copies as the program does at start-up), then saves each card in turn.
//   save_cards FILE PREFIX COUNT   saves "PREFIX-1,1,2,3,4,5" ... "PREFIX-COUNT,..."
#include "record/cardregister.h"
#include "record/recorderrors.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: save_cards FILE PREFIX COUNT\n");
        return 2;
    }
    const QString fileName = QString::fromLocal8Bit(argv[1]);
    const QByteArray prefix = argv[2];
    const int count = std::atoi(argv[3]);
    try {
        CardRegister cards;
        cards.Open(fileName);
        for (int i = 1; i <= count; ++i)
            cards.SaveCard(fileName, prefix + '-' + QByteArray::number(i) + ",1,2,3,4,5", -1);
    } catch (const RecordFileError &error) {
        std::fprintf(stderr, "save_cards: %s (%s)\n", error.what(), qPrintable(error.Detail()));
        return 1;
    }
    return 0;
}
