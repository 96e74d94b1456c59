// Opens and seals locked registers for the tests that check them from
// outside, with the passphrase in CHIPNOTE_TEST_PASSPHRASE.
//   open_locked FILE         prints the plain content; exit 3 when FILE is
//                            not there
//   open_locked --seal FILE  prints the plain bytes read from stdin sealed
//                            with FILE's keys (new ones when FILE is not
//                            there), as a program that rewrites the register
//                            with the same passphrase would seal them
// The file is read once and whole, so a file replaced meanwhile is still
// read as one version.
#include "testpassphrase.h"

#include "record/recorderrors.h"
#include "record/sealing.h"

#include <QFile>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {

// The whole file, or nothing when it is not there.
std::optional<QByteArray> ReadWhole(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists())
            return std::nullopt;
        throw std::runtime_error("cannot read " + fileName.toStdString());
    }
    return file.readAll();
}

QByteArray ReadStdin()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        throw std::runtime_error("cannot read stdin");
    return in.readAll();
}

bool WriteStdout(const QByteArray &bytes)
{
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) ==
               size_t(bytes.size()) &&
           std::fflush(stdout) == 0;
}

SealKeys KeysOf(const QByteArray &sealed)
{
    return SealKeys::ForHeader(SealHeader::Read(sealed), testpassphrase::Passphrase());
}

} // namespace

int main(int argc, char **argv)
{
    const bool seal = argc == 3 && std::strcmp(argv[1], "--seal") == 0;
    if ((argc != 2 && !seal) || !testpassphrase::IsSet()) {
        std::fprintf(stderr, "usage: CHIPNOTE_TEST_PASSPHRASE=... open_locked [--seal] FILE\n");
        return 2;
    }
    const QString fileName = QString::fromLocal8Bit(argv[argc - 1]);
    try {
        InitSealing();
        const std::optional<QByteArray> file = ReadWhole(fileName);
        if (seal) {
            const SealKeys keys = file ? KeysOf(*file)
                                       : SealKeys::ForNewPassphrase(testpassphrase::Passphrase(),
                                                                    testpassphrase::QuickCost);
            return WriteStdout(Seal(keys, ReadStdin())) ? 0 : 1;
        }
        if (!file)
            return 3;
        return WriteStdout(Unseal(KeysOf(*file), *file)) ? 0 : 1;
    } catch (const RecordFileError &error) {
        std::fprintf(stderr, "open_locked: %s (%s)\n", error.what(), qPrintable(error.Detail()));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "open_locked: %s\n", error.what());
    }
    return 1;
}
