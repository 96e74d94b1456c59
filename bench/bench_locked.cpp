// The locked register beside the plain one, as the program uses them, at
// 10k and 1M generated cards: opening the register (a plain load, against
// the key derivation and a locked load), and saving one card.
#include "cardgen.h"
#include "record/cardregister.h"
#include "record/lockedregister.h"
#include "record/registerseal.h"
#include "record/sealing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr char Passphrase[] = "korte alma 1984";

QTemporaryDir &Directory()
{
    static QTemporaryDir directory;
    return directory;
}

// The plain register, and the same cards locked, each in a folder of its
// own (beside a locked one, a plain one would be merged into it).
struct Registers
{
    QString plain;
    QString locked;
};

Registers RegistersOf(int cards)
{
    const QString folder = Directory().filePath(QString::number(cards));
    const Registers registers{folder + QStringLiteral("/plain/chipnote.txt"),
                              folder + QStringLiteral("/locked/chipnote.locked")};
    if (!QFile::exists(registers.plain)) {
        QDir().mkpath(folder + QStringLiteral("/plain"));
        QDir().mkpath(folder + QStringLiteral("/locked"));
        const QByteArray plain = AsDataFile(GenerateCards(cards));
        QFile file(registers.plain);
        QFile locked(registers.locked);
        if (!file.open(QIODevice::WriteOnly) || !locked.open(QIODevice::WriteOnly))
            qFatal("cannot write in %s", qPrintable(folder));
        file.write(plain);
        const std::shared_ptr<const SealKeys> keys = NewLockKeys(SecretBytes::CopyOf(Passphrase));
        locked.write(Seal(*keys, plain));
    }
    return registers;
}

void BM_OpenPlain(benchmark::State &state)
{
    const Registers registers = RegistersOf(int(state.range(0)));
    for (auto _ : state) {
        CardRegister cards;
        cards.Open(registers.plain);
        benchmark::DoNotOptimize(cards.Count());
    }
}

// What the user waits for after typing the passphrase: the key derived once,
// then the register opened.
void BM_UnlockLocked(benchmark::State &state)
{
    const Registers registers = RegistersOf(int(state.range(0)));
    for (auto _ : state) {
        SetRegisterKeys(registers.locked,
                        UnlockKeys(registers.locked, SecretBytes::CopyOf(Passphrase)));
        CardRegister cards;
        cards.Open(registers.locked);
        benchmark::DoNotOptimize(cards.Count());
        state.PauseTiming();
        ForgetRegisterKeys(registers.locked);
        state.ResumeTiming();
    }
}

void BM_DeriveKey(benchmark::State &state)
{
    const Registers registers = RegistersOf(10'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(UnlockKeys(registers.locked, SecretBytes::CopyOf(Passphrase)));
}

// The locked load alone, the key known.
void BM_OpenLocked(benchmark::State &state)
{
    const Registers registers = RegistersOf(int(state.range(0)));
    SetRegisterKeys(registers.locked,
                    UnlockKeys(registers.locked, SecretBytes::CopyOf(Passphrase)));
    for (auto _ : state) {
        CardRegister cards;
        cards.Open(registers.locked);
        benchmark::DoNotOptimize(cards.Count());
    }
    ForgetRegisterKeys(registers.locked);
}

// "Ment" on a new card: the whole register written and synced, the history
// appended to.
void SaveCards(benchmark::State &state, bool locked)
{
    const Registers registers = RegistersOf(int(state.range(0)));
    const QString &file = locked ? registers.locked : registers.plain;
    if (locked)
        SetRegisterKeys(file, UnlockKeys(file, SecretBytes::CopyOf(Passphrase)));
    QTemporaryDir copy;
    const QString target = copy.filePath(QFileInfo(file).fileName());
    QFile::copy(file, target);
    if (locked)
        SetRegisterKeys(target, RegisterKeysOf(file));
    CardRegister cards;
    cards.Open(target);
    int serial = 0;
    for (auto _ : state) {
        cards.SaveCard("Új Kártya +36 30 " + QByteArray::number(++serial) + ",1,2,3,4,5", -1);
        state.PauseTiming();
        QCoreApplication::processEvents(); // the own version's copy, as in the program
        state.ResumeTiming();
    }
    ForgetRegisterKeys(target);
}

void BM_SavePlain(benchmark::State &state)
{
    SaveCards(state, false);
}

void BM_SaveLocked(benchmark::State &state)
{
    SaveCards(state, true);
}

} // namespace

BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenPlain)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenLocked)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnlockLocked)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePlain)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveLocked)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // What the register keeps on this machine stays with the benchmark.
    qputenv("XDG_STATE_HOME", QFile::encodeName(Directory().filePath(QStringLiteral("state"))));
    InitSealing();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
