// Feeds arbitrary bytes as a data file: loading never crashes or hangs, the
// store is strictly sorted, a save writes back exactly the store's lines
// (byte for byte, each with CR LF), each distinct line once, and loading the
// saved file gives the same store. The same bytes read as the cards'
// history: what is read is written back so that it reads the same.
#include "record/cardhistory.h"
#include "record/recordcollation.h"
#include "record/recordstore.h"
#include "storesave.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

// A directory of this process's own, removed when the fuzzer exits.
class ScratchDirectory
{
public:
    ScratchDirectory()
        : m_path(QDir::tempPath() + QStringLiteral("/chipnote-fuzz-%1").arg(getpid()))
    {
        QDir().mkpath(m_path);
    }
    ~ScratchDirectory() { QDir(m_path).removeRecursively(); }
    QString File(const char *name) const { return m_path + u'/' + QLatin1StringView(name); }

private:
    QString m_path;
};

QString ScratchFile(const char *name)
{
    static const ScratchDirectory directory;
    return directory.File(name);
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

    // The store holds exactly one line of each set of input lines equal
    // apart from letter case.
    const QList<QByteArray> lines = SplitLikeTheFile(input);
    QSet<QByteArray> distinct;
    for (const QByteArray &line : lines)
        distinct.insert(FoldCase(line));
    QSet<QByteArray> stored;
    for (const QByteArray &line : store.Lines())
        stored.insert(FoldCase(line));
    Check(store.Count() == distinct.size() && stored == distinct);
    // The store's search finds every line; in a large input an even spread
    // of them, so one run stays within the fuzzer's time limit.
    const qsizetype step = std::max<qsizetype>(1, lines.size() / 20'000);
    for (qsizetype i = 0; i < lines.size(); i += step)
        Check(store.IndexOf(lines[i]) >= 0);

    SaveStore(store, savedFile);
    QByteArray expected;
    for (const QByteArray &line : store.Lines())
        expected.append(line).append("\r\n"); // line + "\r\n" would copy the whole file buffer
    QFile saved(savedFile);
    Check(saved.open(QIODevice::ReadOnly) && saved.readAll() == expected);

    RecordStore reloaded{QLocale(QStringLiteral("hu_HU"))};
    reloaded.Load(savedFile);
    Check(reloaded.Lines() == store.Lines());

    // At "now" 0 no event is old enough to be dropped.
    const CardHistory history = CardHistory::Parse(input);
    const QByteArray historyBytes = history.ToBytes(0);
    const CardHistory historyAgain = CardHistory::Parse(historyBytes);
    Check(historyAgain.Size() == history.Size() && historyAgain.ToBytes(0) == historyBytes);
    return 0;
}
