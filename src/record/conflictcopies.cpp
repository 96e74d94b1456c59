/*
 * Finds the conflict copies beside a register, reads those that pass as versions of it, and
 * deletes them once merged. ReadConflictCopies sorts each new copy either into the parallel lists
 * to merge or into passedOver. RemoveConflictCopies later takes such a set and returns what it
 * could not delete. No state is kept here: the caller adds both results to its `handled` list, or
 * the same copies are read again at the next look.
 */
#include "record/conflictcopies.h"

#include "record/copynames.h"
#include "record/posixfile.h"
#include "record/recorderrors.h"
#include "record/sealing.h"
#include "record/sortedlines.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace {

// Uses lstat, so a link is identified as itself and not as the file it points to.
FileIdentity EntryIdentity(const QString &path)
{
    struct stat info;
    return ::lstat(Native(path).constData(), &info) == 0 ? IdentityOfStat(info) : FileIdentity();
}

void NamePassedOver(const QString &path, const QString &reason)
{
    const QString program = QCoreApplication::applicationName();
    std::fprintf(stderr, "%s: conflict copy \"%s\" not merged, left as it is: %s\n",
                 program.isEmpty() ? "chipnote" : qPrintable(program),
                 qPrintable(ShownFileName(path)), qPrintable(reason));
}

// Reads a copy that is plainly a version of the register; else returns why not.
QString ReadCopy(const QString &path, uid_t owner, QByteArray *bytes, FileIdentity *identity,
                 bool *otherPassphrase)
{
    try {
        std::optional<QByteArray> read = ReadRegisterOwnersFile(path, owner, identity);
        if (!read)
            return QStringLiteral("gone meanwhile");
        *bytes = std::move(*read);
    } catch (const SealError &error) {
        *otherPassphrase = error.GetKind() == SealError::Kind::WrongPassphrase;
        return error.DetailOrMessage();
    } catch (const RecordFileError &error) {
        return error.DetailOrMessage();
    }
    if (!LooksLikeRegister(*bytes))
        return QStringLiteral("not a register");
    return {};
}

} // namespace

bool LooksLikeRegister(QByteArrayView bytes)
{
    // Exactly five commas make a line of six values, so "a,b,c,d,e,f" counts and a line with six
    // commas does not. In a CR LF pair the CR closes the line and the LF closes an empty one,
    // which leaves `card` as it was.
    bool card = false;
    int commas = 0;
    for (const char byte : bytes) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and
        // fail the control byte test.
        const uchar c = uchar(byte);
        if (c == '\n' || c == '\r') {
            card = card || commas == 5;
            commas = 0;
        } else if (c == ',') {
            ++commas;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    // The last line may lack a line end, so its commas are still to be judged here.
    return card || commas == 5 || bytes.isEmpty();
}

bool HasNewConflictCopies(const QString &fileName, const QList<FileIdentity> &handled)
{
    const QStringList paths = ConflictCopyPaths(fileName);
    return std::any_of(paths.cbegin(), paths.cend(),
                       [&](const QString &path) { return !handled.contains(EntryIdentity(path)); });
}

ConflictCopies ReadConflictCopies(const QString &fileName, const RecordCollation &collation,
                                  const QList<FileIdentity> &handled)
{
    ConflictCopies copies;
    const uid_t owner = RegisterOwner(fileName);
    for (const QString &path : ConflictCopyPaths(fileName)) {
        const FileIdentity entry = EntryIdentity(path);
        if (!entry.exists || handled.contains(entry))
            continue;
        QByteArray bytes;
        FileIdentity identity;
        bool otherPassphrase = false;
        const QString refusal = ReadCopy(path, owner, &bytes, &identity, &otherPassphrase);
        if (!refusal.isEmpty()) {
            NamePassedOver(path, refusal);
            // The entry's own identity, as a refused read may not have filled `identity`.
            copies.passedOver.append(entry);
            if (otherPassphrase)
                copies.lockedElsewhere.append(path);
            continue;
        }
        QList<RecordLine> lines = SortedUniqueLines(bytes, collation);
        copies.linesOf.append(std::move(lines));
        copies.paths.append(path);
        copies.identities.append(identity);
    }
    return copies;
}

QList<FileIdentity> RemoveConflictCopies(const ConflictCopies &copies)
{
    QList<FileIdentity> staying;
    // The identity test must come first, because unlink runs inside the condition. A changed copy
    // is neither deleted nor returned, so it stays out of `handled`.
    for (qsizetype i = 0; i < copies.paths.size(); ++i) {
        // One changed since it was read is merged again when next seen.
        if (IdentityOf(copies.paths[i]) == copies.identities[i] &&
            ::unlink(Native(copies.paths[i]).constData()) != 0)
            staying.append(copies.identities[i]);
    }
    return staying;
}

std::optional<QByteArray> ReadDisplacedVersion(const QString &fileName, const QString &displaced,
                                               FileIdentity *identity)
{
    std::optional<QByteArray> bytes;
    try {
        bytes =
            ReadRegisterOwnersFile(displaced, RegisterOwner(fileName), identity, Reading::Final);
    } catch (const EFCreateError &) {
        return std::nullopt; // not the owner's regular file
    }
    // An empty version passes and is returned as empty bytes, which differs from nothing.
    if (bytes && !LooksLikeRegister(*bytes))
        return std::nullopt;
    return bytes;
}

ConflictCopies ConflictCopies::Only(const QList<qsizetype> &indexes) const
{
    // Entries stay aligned: indexes 0 and 2 of three copies give two entries in each list.
    // lockedElsewhere is left empty, so it has to be taken from the full set.
    ConflictCopies only;
    only.passedOver = passedOver;
    for (const qsizetype i : indexes) {
        only.paths.append(paths[i]);
        only.identities.append(identities[i]);
        only.linesOf.append(linesOf[i]);
    }
    return only;
}
