/*
 * Builds and recognises the names of files that lie beside a register and count as versions of it.
 * A name is split at its last dot, and a conflict mark is looked for, or inserted, between the two
 * halves. Searching resolves links first, lists the target's directory once and filters that list
 * by name, without opening a file. For a locked register the same list is filtered a second time
 * under the plain name. The names made here carry a mark that the pattern accepts, so a later
 * search finds them again.
 */
#include "record/copynames.h"

#include "record/posixfile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <optional>
#include <utility>

namespace {

// The file name's base and suffix ("chipnote", ".txt"), between which tools put marks.
std::pair<QString, QString> BaseAndSuffix(const QString &targetName)
{
    // A dot at position 0 does not count: ".locked" is all base with an empty suffix, as is a name
    // without a dot.
    const qsizetype dot = targetName.lastIndexOf(u'.');
    return dot > 0 ? std::pair(targetName.left(dot), targetName.mid(dot))
                   : std::pair(targetName, QString());
}

QRegularExpression ConflictNamePattern(const QString &targetName)
{
    const auto [unescapedBase, unescapedSuffix] = BaseAndSuffix(targetName);
    // Escaped so that the dot in ".txt" matches only a dot.
    const QString base = QRegularExpression::escape(unescapedBase);
    const QString suffix = QRegularExpression::escape(unescapedSuffix);
    // Both arguments go in with one arg() call, so a "%2" within the base is not taken for the
    // suffix's place. The bracketed marks admit no inner parentheses, so a name carrying two such
    // marks in a row does not match.
    return QRegularExpression(QStringLiteral("^%1(\\.sync-conflict-\\d{8}-\\d{6}-[A-Za-z0-9]{7}"
                                             "| \\([^()/]*conflicted copy[^()/]*\\)"
                                             "|_conflict-\\d{8}-\\d{6}"
                                             "| \\(SFConflict [^()/]*\\))%2$")
                                  .arg(base, suffix));
}

// Tells apart copies named within the same second.
constexpr int ConflictMarkLength = 6;

} // namespace

bool IsConflictCopyName(const QString &name, const QString &targetName)
{
    return ConflictNamePattern(targetName).match(name).hasMatch();
}

namespace {

// The names of `targetName`'s copies among `names`.
void AppendCopies(const QDir &directory, const QStringList &names, const QString &targetName,
                  QStringList *paths)
{
    // Only a name with the file's base and suffix can match: the pattern is
    // compiled (half a millisecond) only for one, rare without conflict copies.
    const auto [base, suffix] = BaseAndSuffix(targetName);
    std::optional<QRegularExpression> pattern;
    for (const QString &name : names) {
        if (name == targetName || !name.startsWith(base) || !name.endsWith(suffix))
            continue;
        if (!pattern)
            pattern = ConflictNamePattern(targetName);
        if (pattern->match(name).hasMatch())
            paths->append(directory.filePath(name));
    }
}

} // namespace

QStringList ConflictCopyPaths(const QString &fileName)
{
    const QFileInfo target(ResolvedTarget(fileName));
    const QString targetName = target.fileName();
    const QDir directory = target.absoluteDir();
    // Hidden entries are included because a register's name may itself begin with a dot.
    const QStringList names = directory.entryList(QDir::Files | QDir::Hidden);
    QStringList paths;
    AppendCopies(directory, names, targetName, &paths);
    // Beside a locked register, the plain one (and its copies) that an
    // older version saved is a version of it too.
    if (const QString plain = PlainNameOfLocked(targetName); !plain.isEmpty()) {
        if (names.contains(plain))
            paths.append(directory.filePath(plain));
        AppendCopies(directory, names, plain, &paths);
    }
    return paths;
}

QString PlainNameOfLocked(const QString &lockedName)
{
    const auto [base, suffix] = BaseAndSuffix(lockedName);
    return suffix == QLatin1String(LockedSuffix) ? base + QLatin1String(PlainSuffix) : QString();
}

QStringList PlainCopiesBeside(const QString &fileName)
{
    QStringList plain;
    if (PlainNameOfLocked(QFileInfo(fileName).fileName()).isEmpty())
        return plain;
    // The locked register's own conflict copies keep its ".locked" ending, so the suffix alone
    // separates the plain versions.
    for (const QString &path : ConflictCopyPaths(fileName)) {
        if (path.endsWith(QLatin1String(PlainSuffix)))
            plain.append(path);
    }
    return plain;
}

QByteArray ConflictCopyPathFor(const QByteArray &target)
{
    const QFileInfo info(QFile::decodeName(target));
    const QString mark = QString::fromLatin1(RandomNameMark(ConflictMarkLength));
    const QString suffix = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
    const QString name =
        QStringLiteral("%1 (conflicted copy %2 %3)%4")
            .arg(info.completeBaseName(),
                 QDateTime::currentDateTime().toString(u"yyyy-MM-dd HHmmss"), mark, suffix);
    return Native(info.dir().filePath(name));
}

QString ConflictCopyNameBeside(const QString &fileName)
{
    return QFile::decodeName(ConflictCopyPathFor(Native(ResolvedTarget(fileName))));
}

QByteArray RandomNameMark(int length)
{
    // The array's size counts the terminating null; less one, bounded() yields 0 to 61, an index
    // of one of the 62 characters.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray mark;
    for (int i = 0; i < length; ++i)
        mark += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return mark;
}
