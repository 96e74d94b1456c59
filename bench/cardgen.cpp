/*
 * Makes up card lines from a seeded random generator and joins them into the bytes of a data file.
 * A line is a phone number, with or without a name before it, and five codes of digits, separated
 * by commas; some lines repeat an earlier one instead. All draws come from one generator in
 * sequence, so adding or removing a draw changes the cards after it.
 */
#include "cardgen.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {

const char *const FamilyNames[] = {
    "Nagy",   "Kovács", "Tóth",   "Szabó",  "Horváth",  "Varga",  "Kiss",    "Molnár",
    "Németh", "Farkas", "Balogh", "Papp",   "Takács",   "Juhász", "Lakatos", "Mészáros",
    "Oláh",   "Simon",  "Rácz",   "Fekete", "Szilágyi", "Török",  "Fehér",   "Balázs",
    "Gál",    "Kis",    "Szűcs",  "Kocsis", "Orsós",    "Pintér", "Fodor",   "Szalai",
    "Sipos",  "Magyar", "Lukács", "Gulyás", "Bíró",     "Király", "Katona",  "Csonka"};
const char *const GivenNames[] = {
    "László", "István", "József",    "János",  "Zoltán",   "Sándor",    "Gábor",
    "Ferenc", "Attila", "Péter",     "Mária",  "Erzsébet", "Katalin",   "Éva",
    "Ilona",  "Anna",   "Zsuzsanna", "Margit", "Judit",    "Ágnes",     "Csaba",
    "Gyula",  "Ödön",   "Ünige",     "Őze",    "Nóra",     "Dzsenifer", "Tünde"};
const char *const Networks[] = {"20", "30", "31", "50", "70"};

QByteArray Digits(QRandomGenerator &random, int count)
{
    QByteArray digits(count, '0');
    for (char &digit : digits)
        digit = char('0' + random.bounded(10));
    return digits;
}

} // namespace

QList<QByteArray> GenerateCards(int count, quint32 seed)
{
    QRandomGenerator random(seed);
    QList<QByteArray> cards;
    cards.reserve(count);
    for (int i = 0; i < count; ++i) {
        // Cards 0 to 20 are new ones; from then on about one in twenty is a repeat. toUpper
        // changes ASCII letters only, so "Kovács" becomes "KOVáCS", and a card without a name is
        // repeated byte for byte.
        if (i > 20 && random.bounded(20) == 0) {
            cards.append(cards.at(random.bounded(i)).toUpper());
            continue;
        }
        QByteArray phone;
        if (random.bounded(10) < 4) {
            phone += FamilyNames[random.bounded(int(std::size(FamilyNames)))];
            phone += ' ';
            phone += GivenNames[random.bounded(int(std::size(GivenNames)))];
            phone += ' ';
        }
        phone += "+36 ";
        phone += Networks[random.bounded(int(std::size(Networks)))];
        phone += ' ' + Digits(random, 3) + ' ' + Digits(random, 4);
        cards.append(phone + ',' + Digits(random, 4) + ',' + Digits(random, 4) + ',' +
                     Digits(random, 8) + ',' + Digits(random, 8) + ",89363" + Digits(random, 14));
    }
    // Fisher-Yates shuffle; the bound i + 1 lets a card stay where it is.
    for (int i = count - 1; i > 0; --i)
        std::swap(cards[i], cards[random.bounded(i + 1)]);
    return cards;
}

QByteArray AsDataFile(const QList<QByteArray> &cards)
{
    QByteArray file;
    for (const QByteArray &card : cards)
        file += card + "\r\n";
    return file;
}
