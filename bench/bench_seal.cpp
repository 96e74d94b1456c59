// The locked register: one key derivation at the default cost, and the
// seal and unseal of a generated register of 1M cards beside a plain copy
// of the same bytes (what a plain register's read and write cost at least).
#include "cardgen.h"
#include "record/sealing.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

const QByteArray &Register()
{
    static const QByteArray bytes = AsDataFile(GenerateCards(1'000'000));
    return bytes;
}

// Cheap keys for the content benchmarks: the cost of the key is its own.
const SealKeys &Keys()
{
    static const SealKeys keys =
        SealKeys::ForNewPassphrase(SecretBytes::CopyOf("bench passphrase"), {1, 64 << 10});
    return keys;
}

void SetBytes(benchmark::State &state, qsizetype size)
{
    state.SetBytesProcessed(qint64(state.iterations()) * size);
    state.counters["MiB"] = double(size) / (1 << 20);
}

void BM_DeriveDefaultCost(benchmark::State &state)
{
    const SecretBytes passphrase = SecretBytes::CopyOf("bench passphrase");
    for (auto _ : state) {
        SealKeys keys = SealKeys::ForNewPassphrase(passphrase);
        benchmark::DoNotOptimize(keys.Salt());
    }
}

void BM_PlainCopy(benchmark::State &state)
{
    const QByteArray &plain = Register();
    QByteArray copy(plain.size(), Qt::Uninitialized);
    for (auto _ : state) {
        std::memcpy(copy.data(), plain.constData(), size_t(plain.size()));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, plain.size());
}

void BM_Seal(benchmark::State &state)
{
    const QByteArray &plain = Register();
    QByteArray sealed(Sealer::SealedSize(plain.size()), Qt::Uninitialized);
    for (auto _ : state) {
        char *next = sealed.data();
        Sealer sealer(Keys(), [&next](const char *data, size_t size) {
            std::memcpy(next, data, size);
            next += size;
        });
        sealer.Write(plain.constData(), size_t(plain.size()));
        sealer.Finish();
        benchmark::DoNotOptimize(next);
    }
    SetBytes(state, plain.size());
}

void BM_Unseal(benchmark::State &state)
{
    const QByteArray sealed = Seal(Keys(), Register());
    for (auto _ : state)
        benchmark::DoNotOptimize(Unseal(Keys(), sealed));
    SetBytes(state, Register().size());
}

} // namespace

BENCHMARK(BM_DeriveDefaultCost)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unseal)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
