// seal_file PASSPHRASE PLAIN LOCKED: seals a file as a locked register, at
// a low cost, for the tests that open it with other tools.
#include "record/sealing.h"

#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: seal_file PASSPHRASE PLAIN LOCKED\n");
        return 2;
    }
    QFile plain(QString::fromLocal8Bit(argv[2]));
    QFile locked(QString::fromLocal8Bit(argv[3]));
    if (!plain.open(QIODevice::ReadOnly) || !locked.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "seal_file: cannot open the files\n");
        return 1;
    }
    const SealKeys keys = SealKeys::ForNewPassphrase(SecretBytes::CopyOf(argv[1]), {1, 64 << 10});
    const QByteArray sealed = Seal(keys, plain.readAll());
    return locked.write(sealed) == sealed.size() && locked.flush() ? 0 : 1;
}
