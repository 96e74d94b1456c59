// Feeds arbitrary bytes as a data file: loading never crashes or hangs, the
// store is strictly sorted, a save writes each distinct line exactly once,
// and loading the saved file gives the same store.
#include "record/recordcollation.h"
#include "record/recordstore.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

QString ScratchFile(const char *name)
{
    static const QString directory = [] {
        QString path = QDir::tempPath() + QStringLiteral("/chipnote-fuzz-%1").arg(getpid());
        QDir().mkpath(path);
        return path;
    }();
    return directory + u'/' + QLatin1StringView(name);
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

QList<QByteArray> SplitLikeTheFile(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n')
            continue;
        lines.append(bytes.sliced(start, i - start));
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < bytes.size())
        lines.append(bytes.sliced(start));
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const RecordCollation collation{QLocale(QStringLiteral("hu_HU"))};
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString inputFile = ScratchFile("input.txt");
    const QString savedFile = ScratchFile("saved.txt");
    {
        QFile file(inputFile);
        Check(file.open(QIODevice::WriteOnly) && file.write(input) == input.size());
    }

    RecordStore store{QLocale(QStringLiteral("hu_HU"))};
    store.Load(inputFile);
    for (int i = 1; i < store.Count(); ++i)
        Check(collation.Compare(store.Get(i - 1), store.Get(i)) < 0);

    QSet<QByteArray> distinct;
    for (const QByteArray &line : SplitLikeTheFile(input)) {
        distinct.insert(FoldCase(line));
        Check(store.IndexOf(line) >= 0);
    }
    Check(store.Count() == distinct.size());

    store.Save(savedFile);
    QByteArray expected;
    for (const QByteArray &line : store.Lines())
        expected += line + "\r\n";
    QFile saved(savedFile);
    Check(saved.open(QIODevice::ReadOnly) && saved.readAll() == expected);

    RecordStore reloaded{QLocale(QStringLiteral("hu_HU"))};
    reloaded.Load(savedFile);
    Check(reloaded.Lines() == store.Lines());
    return 0;
}
