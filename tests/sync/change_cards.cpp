// Changes cards through the program's own save path, as the windows do:
// opens the register (merging conflict copies as the program does at
// start-up), then makes each change in turn.
//   change_cards FILE CHANGE...
// A change is "+CARD" (a new card saved), "-CARD" (the card deleted; as in
// the list window, the file keeps it until the next saved card) or
// "~OLD>NEW" (the card OLD edited to NEW and saved). With
// CHIPNOTE_TEST_PASSPHRASE set, FILE is a locked register opened with it
// (testpassphrase.h).
#include "testpassphrase.h"

#include "record/cardregister.h"
#include "record/recorderrors.h"

#include <cstdio>

namespace {

bool Change(CardRegister &cards, const QByteArray &change)
{
    const QByteArray card = change.mid(1);
    if (change.startsWith('+')) {
        cards.SaveCard(card, -1);
        return true;
    }
    const QList<QByteArray> edit = card.split('>');
    const int position = cards.IndexOf(edit.first());
    if (position < 0) {
        std::fprintf(stderr, "change_cards: no card \"%s\"\n", edit.first().constData());
        return false;
    }
    if (change.startsWith('-') && edit.size() == 1)
        cards.Delete(position);
    else if (change.startsWith('~') && edit.size() == 2)
        cards.SaveCard(edit.last(), position);
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: change_cards FILE CHANGE...\n");
        return 2;
    }
    const QString fileName = QString::fromLocal8Bit(argv[1]);
    try {
        if (!testpassphrase::UnlockForTest(fileName)) {
            std::fprintf(stderr, "change_cards: a test passphrase is for a locked register\n");
            return 2;
        }
        CardRegister cards;
        cards.Open(fileName);
        for (int i = 2; i < argc; ++i) {
            if (!Change(cards, argv[i]))
                return 2;
        }
    } catch (const RecordFileError &error) {
        std::fprintf(stderr, "change_cards: %s (%s)\n", error.what(), qPrintable(error.Detail()));
        return 1;
    }
    return 0;
}
