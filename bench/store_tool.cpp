// Command-line driver for comparing the store with other tools on the same
// files (see compare.sh). Prints seconds for the timed step where it says so.
//   store_tool generate COUNT FILE   write a generated register
//   store_tool load FILE             load the register (time the process)
//   store_tool save FILE OUT         load, then print the seconds to save to OUT
//   store_tool addsave FILE OUT [history] [merge]
//                                    copy FILE to OUT (with "history", also the history a
//                                    register built in the program has: one event a card)
//                                    and open it as the program does, then
//                                    print the seconds to save one new card there (as Ment does);
//                                    with "merge", another copy saved a card there first, unseen:
//                                    the save reads the file and merges it
//   store_tool follow FILE ROUNDS [append|saved|reordered]
//                                    copy FILE beside itself, open the copy as the program does,
//                                    then ROUNDS times append one card to it (as `>>` does; or
//                                    save it with one card more as another copy of the program
//                                    does, or write it whole in reverse order) and
//                                    wait for the register to follow; prints per round the CPU
//                                    seconds of following, the peak and the settled resident
//                                    memory (kB), after the loaded register's resident memory
#include "cardgen.h"
#include "record/cardhistory.h"
#include "record/cardregister.h"
#include "record/recordstore.h"
#include "storesave.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {

double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A line of /proc/self/status in kB: "VmRSS:", "VmHWM:".
long StatusKilobytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The peak resident memory starts again from the current one.
void ResetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

int Follow(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString original = QString::fromLocal8Bit(argv[2]);
    const QString followed = original + QStringLiteral(".followed");
    QFile::remove(followed);
    if (!QFile::copy(original, followed))
        return 1;
    const int rounds = std::atoi(argv[3]);
    // How the other program changes the file: appends a card ("append"),
    // saves it with a card added as another copy of the program does
    // ("saved": sorted, CR LF, renamed into place), or writes it whole in
    // another order ("reordered").
    const QByteArray how = argc >= 5 ? QByteArray(argv[4]) : QByteArray("append");
    RecordStore other;
    if (how != "append")
        other.Load(followed);
    CardRegister cards;
    cards.Open(followed);
    std::printf("loaded %ld\n", StatusKilobytes("VmRSS:"));
    int round = 0;
    double cpuBefore = 0;
    const auto append = [&] {
        const RecordLine card = "Hozz\xc3\xa1"
                                "adott " +
                                QByteArray::number(round) + " +36 30 555 0000,1,2,3,4,5";
        if (how == "append") {
            QFile file(followed);
            if (!file.open(QIODevice::Append))
                std::exit(1);
            file.write(card + "\r\n");
        } else {
            other.Add(card);
            const QString written = followed + QStringLiteral(".new");
            if (how == "saved") {
                SaveStore(other, written);
            } else {
                QList<RecordLine> lines = other.Lines();
                std::reverse(lines.begin(), lines.end());
                QFile file(written);
                if (!file.open(QIODevice::WriteOnly))
                    std::exit(1);
                file.write(lines.join("\r\n") + "\r\n");
            }
            if (::rename(QFile::encodeName(written).constData(),
                         QFile::encodeName(followed).constData()) != 0)
                std::exit(1);
        }
        // Counted from here: what the register spends following it.
        ResetPeak();
        cpuBefore = CpuSeconds();
    };
    QObject::connect(&cards, &CardRegister::refreshed, [&] {
        const double cpu = CpuSeconds() - cpuBefore;
        const long peak = StatusKilobytes("VmHWM:");
        // What stays once the refresh is over, a moment later.
        QTimer::singleShot(200, [&, cpu, peak] {
            std::printf("%.6f %ld %ld\n", cpu, peak, StatusKilobytes("VmRSS:"));
            std::fflush(stdout);
            if (++round == rounds) {
                QFile::remove(followed);
                QCoreApplication::exit(0);
            } else {
                append();
            }
        });
    });
    QTimer::singleShot(500, append);
    return application.exec();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "follow") == 0)
        return Follow(argc, argv);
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
        QFile::remove(CardHistoryFileName(out)); // an earlier round's
        if (!QFile::copy(QString::fromLocal8Bit(argv[2]), out))
            return 1;
        const auto flag = [&](const char *name) {
            return std::any_of(argv + 4, argv + argc,
                               [&](const char *arg) { return std::strcmp(arg, name) == 0; });
        };
        if (flag("history")) {
            // As a register built in the program has it: one "saved" a card.
            RecordStore store;
            store.Load(out);
            CardHistory history;
            const qint64 time = CardHistory::Now() - qint64(store.Count());
            for (int i = 0; i < store.Count(); ++i)
                history.Record(store.Get(i), CardHistory::Event::Saved, time + i);
            history.RecordVersion(RegisterStamp::Of(store.Lines()));
            SaveCardHistory(out, history);
        }
        CardRegister cards;
        cards.Open(out);
        if (flag("merge")) { // as another copy of the program saves: sorted, renamed into place
            RecordStore other;
            other.Load(out);
            other.Add("Másik Kártya +36 30 888 8888,1,2,3,4,5");
            const QString written = out + QStringLiteral(".new");
            SaveStore(other, written);
            if (::rename(QFile::encodeName(written).constData(),
                         QFile::encodeName(out).constData()) != 0)
                return 1;
        }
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
                         "addsave FILE OUT [history] [merge] | follow FILE ROUNDS\n");
    return 2;
}
