// Store benchmarks at 10k, 100k and 1M cards: load (read, sort, dedupe),
// add one card, save the whole register.
#include "cardgen.h"
#include "record/recordstore.h"
#include "storesave.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// The first call for a size writes the generated register and later calls find it in place, so the
// benchmarks of one run share the same file. The static directory keeps the files until the
// process exits.
QString RegisterFile(int cards)
{
    static QTemporaryDir directory;
    const QString name = directory.filePath(QStringLiteral("cards-%1.txt").arg(cards));
    if (!QFile::exists(name)) {
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(name));
        file.write(AsDataFile(GenerateCards(cards)));
    }
    return name;
}

void BM_Load(benchmark::State &state)
{
    // Asked for before the loop, so that generating the file is not timed.
    const QString file = RegisterFile(int(state.range(0)));
    for (auto _ : state) {
        // A fresh store each round: its construction and destruction are timed along with the
        // load.
        RecordStore store(QLocale(QStringLiteral("hu_HU")));
        store.Load(file);
        benchmark::DoNotOptimize(store.Count());
    }
}

void BM_Add(benchmark::State &state)
{
    RecordStore store(QLocale(QStringLiteral("hu_HU")));
    store.Load(RegisterFile(int(state.range(0))));
    int serial = 0;
    for (auto _ : state) {
        const QByteArray line = "Új Kártya +36 30 " + QByteArray::number(++serial) + ",1,2,3,4,5";
        store.Add(line);
        // The card just added is taken out again with the clock stopped, so the register does not
        // grow from round to round.
        state.PauseTiming();
        store.Delete(store.IndexOf(line));
        state.ResumeTiming();
    }
}

void BM_Save(benchmark::State &state)
{
    RecordStore store(QLocale(QStringLiteral("hu_HU")));
    store.Load(RegisterFile(int(state.range(0))));
    QTemporaryDir directory;
    const QString target = directory.filePath(QStringLiteral("chipnote.txt"));
    for (auto _ : state)
        SaveStore(store, target);
}

} // namespace

BENCHMARK(BM_Load)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Save)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
