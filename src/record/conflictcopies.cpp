#include "record/conflictcopies.h"

#include "record/posixfile.h"
#include "record/recorderrors.h"
#include "record/sortedlines.h"

#include <QDir>
#include <QRegularExpression>

#include <optional>
#include <utility>

namespace {

// The file name's base and suffix ("chipnote", ".txt"), between which the
// tools put their marks.
std::pair<QString, QString> BaseAndSuffix(const QString &targetName)
{
    const qsizetype dot = targetName.lastIndexOf(u'.');
    return dot > 0 ? std::pair(targetName.left(dot), targetName.mid(dot))
                   : std::pair(targetName, QString());
}

QRegularExpression ConflictNamePattern(const QString &targetName)
{
    const auto [unescapedBase, unescapedSuffix] = BaseAndSuffix(targetName);
    const QString base = QRegularExpression::escape(unescapedBase);
    const QString suffix = QRegularExpression::escape(unescapedSuffix);
    return QRegularExpression(QStringLiteral("^%1(\\.sync-conflict-\\d{8}-\\d{6}-[A-Za-z0-9]{7}"
                                             "| \\([^()/]*conflicted copy[^()/]*\\)"
                                             "|_conflict-\\d{8}-\\d{6}"
                                             "| \\(SFConflict [^()/]*\\))%2$")
                                  .arg(base, suffix));
}

} // namespace

bool IsConflictCopyName(const QString &name, const QString &targetName)
{
    return ConflictNamePattern(targetName).match(name).hasMatch();
}

QStringList ConflictCopyPaths(const QString &fileName)
{
    const QFileInfo target(ResolvedTarget(fileName));
    const QString targetName = target.fileName();
    const QDir directory = target.absoluteDir();
    // Only a name that starts with the file's base name and ends with its
    // suffix can match; the pattern is compiled (half a millisecond) only
    // for such a name, which a directory without conflict copies rarely has.
    const auto [base, suffix] = BaseAndSuffix(targetName);
    std::optional<QRegularExpression> pattern;
    QStringList paths;
    for (const QString &name : directory.entryList(QDir::Files | QDir::Hidden)) {
        if (name == targetName || !name.startsWith(base) || !name.endsWith(suffix))
            continue;
        if (!pattern)
            pattern = ConflictNamePattern(targetName);
        if (pattern->match(name).hasMatch())
            paths.append(directory.filePath(name));
    }
    return paths;
}

ConflictCopies ReadConflictCopies(const QString &fileName, const RecordCollation &collation)
{
    ConflictCopies copies;
    for (const QString &path : ConflictCopyPaths(fileName)) {
        try {
            FileIdentity identity;
            const QList<RecordLine> lines =
                SortedUniqueLines(ReadDataFile(path, &identity), collation);
            copies.lines = UnionOfLines(copies.lines, lines, collation);
            copies.paths.append(path);
            copies.identities.append(identity);
        } catch (const RecordFileError &) {
            // Unreadable: it stays, and its cards are not taken for deleted.
        }
    }
    return copies;
}

void RemoveConflictCopies(const ConflictCopies &copies)
{
    for (qsizetype i = 0; i < copies.paths.size(); ++i) {
        if (IdentityOf(copies.paths[i]) == copies.identities[i])
            ::unlink(Native(copies.paths[i]).constData());
    }
}

QList<RecordLine> UnionOfLines(const QList<RecordLine> &first, const QList<RecordLine> &second,
                               const RecordCollation &collation)
{
    if (second.isEmpty())
        return first;
    QList<RecordLine> merged;
    merged.reserve(first.size() + second.size());
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < first.size() || j < second.size()) {
        const int order = i == first.size()    ? 1
                          : j == second.size() ? -1
                                               : collation.Compare(first[i], second[j]);
        if (order <= 0) {
            if (order == 0)
                ++j;
            merged.append(first[i++]);
        } else {
            merged.append(second[j++]);
        }
    }
    return merged;
}
