// Saves new cards through the program's own save path, as the record window's
// "Ment" does: opens the register beside which it is told (merging conflict
// copies as the program does at start-up), then saves each card in turn.
//   save_cards FILE PREFIX COUNT [--report]
// saves "PREFIX-1,1,2,3,4,5" ... "PREFIX-COUNT,..."; with --report it prints
// "saved CARD" once each card is on disk. A save refused because the file
// kept changing while it was merged is pressed again, as a user presses
// "Ment" again (up to ten times; with --report, "again CARD" each time).
// SAVE_CARDS_HISTORY_WAIT_MS sets how long a conflict copy waits for the
// other side's history. With CHIPNOTE_TEST_PASSPHRASE set, FILE is a locked
// register opened with it (testpassphrase.h).
#include "testpassphrase.h"

#include "record/cardregister.h"
#include "record/recorderrors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    const bool report = argc == 5 && std::strcmp(argv[4], "--report") == 0;
    if (argc != 4 && !report) {
        std::fprintf(stderr, "usage: save_cards FILE PREFIX COUNT [--report]\n");
        return 2;
    }
    const QString fileName = QString::fromLocal8Bit(argv[1]);
    const QByteArray prefix = argv[2];
    const int count = std::atoi(argv[3]);
    try {
        if (!testpassphrase::UnlockForTest(fileName)) {
            std::fprintf(stderr, "save_cards: a test passphrase is for a locked register\n");
            return 2;
        }
        CardRegister cards;
        if (qEnvironmentVariableIsSet("SAVE_CARDS_HISTORY_WAIT_MS"))
            cards.SetHistoryWait(std::chrono::milliseconds(
                qEnvironmentVariableIntValue("SAVE_CARDS_HISTORY_WAIT_MS")));
        cards.Open(fileName);
        for (int i = 1; i <= count; ++i) {
            const QByteArray card = prefix + '-' + QByteArray::number(i) + ",1,2,3,4,5";
            for (int again = 0;; ++again) {
                try {
                    cards.SaveCard(card, -1);
                    break;
                } catch (const EFOpenError &error) {
                    if (again == 9 || error.Detail() != u"changed by another program meanwhile")
                        throw;
                    if (report) {
                        std::printf("again %s\n", card.constData());
                        std::fflush(stdout);
                    }
                }
            }
            if (report) {
                std::printf("saved %s\n", card.constData());
                std::fflush(stdout);
            }
        }
    } catch (const RecordFileError &error) {
        std::fprintf(stderr, "save_cards: %s (%s)\n", error.what(), qPrintable(error.Detail()));
        return 1;
    }
    return 0;
}
