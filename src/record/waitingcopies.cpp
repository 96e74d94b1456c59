/*
 * Keeps two small pieces of per-register state between runs, as text files with a header line and
 * then one record per line, its fields parted by single spaces. Each writer turns its state into
 * lines and hands them to WriteStateFile, which replaces the file or removes it; the matching
 * reader splits the lines again and takes those whose tag, field count and keys fit. Failures come
 * back as false, mostly with a message on stderr, rather than as exceptions from the file write.
 * WaitedFor then joins a stored time with a running timer.
 */
#include "record/waitingcopies.h"

#include "record/cardhistory.h"
#include "record/datasavefile.h"
#include "record/localstate.h"
#include "record/posixfile.h"
#include "record/recorderrors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// The readers don't look for these headers: each splits into four fields, a count no record has,
// so it is passed over like an unknown line.
constexpr QByteArrayView WaitingHeader = "chipnote waiting copies 1";
constexpr QByteArrayView UnconfirmedHeader = "chipnote unconfirmed version 1";
// 64 << 20 is 67108864 bytes, the limit handed to ReadOwnStateFile.
constexpr qint64 MaximumStateSize = 64 << 20;

QString StatePath(const QString &registerFileName)
{
    return LocalStatePath(registerFileName, QStringLiteral("waiting"), QStringLiteral(".state"));
}

void Said(const QString &path, const QString &why)
{
    std::fprintf(stderr, "chipnote: what waits to be judged is not kept in \"%s\": %s\n",
                 qPrintable(path), qPrintable(why));
}

QString UnconfirmedPath(const QString &registerFileName)
{
    return LocalStatePath(registerFileName, QStringLiteral("unconfirmed"),
                          QStringLiteral(".state"));
}

// The fields of each line of the state file, when it is this user's own.
QList<QList<QByteArray>> ReadStateLines(const QString &path)
{
    QList<QList<QByteArray>> lines;
    // Text ending in LF, or empty text, gives a last line with one empty field, which matches no
    // record.
    for (const QByteArray &line : ReadOwnStateFile(path, MaximumStateSize).split('\n'))
        lines.append(line.split(' '));
    return lines;
}

// Writes the state file whole, owner-only (see datasavefile.h); removes it
// when there is nothing to keep.
bool WriteStateFile(const QString &path, QByteArrayView header, const QByteArray &lines)
{
    // An empty path fails without a message; the other failures below are reported through Said.
    if (path.isEmpty())
        return false;
    if (lines.isEmpty()) {
        // ENOENT counts as success, since a file already absent is the result wanted.
        if (::unlink(Native(path).constData()) == 0 || errno == ENOENT)
            return true;
        Said(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!MakeLocalStateDirectory()) {
        Said(path, QStringLiteral("its folder cannot be made"));
        return false;
    }
    try {
        WriteOwnerOnlyFile(path, header.toByteArray() + '\n' + lines);
        return true;
    } catch (const RecordFileError &error) {
        Said(path, error.DetailOrMessage());
        return false;
    }
}

// The whole field must be a number, zero or more: "0" gives 0, while "-5", "12x" and an empty
// field give nothing, and the caller then drops that record.
std::optional<qint64> TimeOf(const QByteArray &field)
{
    bool number = false;
    const qint64 time = field.toLongLong(&number);
    return number && time >= 0 ? std::optional<qint64>(time) : std::nullopt;
}

} // namespace

WaitingCopiesState ReadWaitingCopiesState(const QString &registerFileName)
{
    WaitingCopiesState state;
    // "w <copy key> <time>", "p <card key>" or "b <version key>"
    for (const QList<QByteArray> &fields : ReadStateLines(StatePath(registerFileName))) {
        // A line that fits no form is skipped and the rest still count. Where a copy key or the
        // "b" line is repeated, the last one holds.
        if (fields.size() == 3 && fields[0] == "w" && CardHistory::IsKey(fields[1])) {
            if (const std::optional<qint64> time = TimeOf(fields[2]))
                state.seenSince.insert(fields[1], *time);
        } else if (fields.size() == 2 && fields[0] == "p" && CardHistory::IsKey(fields[1])) {
            state.provisionalKeys.insert(fields[1]);
        } else if (fields.size() == 2 && fields[0] == "b" && CardHistory::IsKey(fields[1])) {
            state.dependsOn = fields[1];
        }
    }
    return state;
}

bool WriteWaitingCopiesState(const QString &registerFileName, const WaitingCopiesState &state)
{
    QByteArray lines;
    for (auto it = state.seenSince.cbegin(); it != state.seenSince.cend(); ++it)
        lines += "w " + it.key() + ' ' + QByteArray::number(it.value()) + '\n';
    for (const QByteArray &key : state.provisionalKeys)
        lines += "p " + key + '\n';
    if (!state.dependsOn.isEmpty())
        lines += "b " + state.dependsOn + '\n';
    // An empty state passes no lines, which makes WriteStateFile remove the file instead of
    // leaving one with only a header.
    return WriteStateFile(StatePath(registerFileName), WaitingHeader,
                          state.IsEmpty() ? QByteArray() : lines);
}

UnconfirmedVersionState ReadUnconfirmedVersionState(const QString &registerFileName)
{
    UnconfirmedVersionState state;
    // "u <whole key> <key without provisional cards> <time> <0|1>", "h <version key>"
    for (const QList<QByteArray> &fields : ReadStateLines(UnconfirmedPath(registerFileName))) {
        // The two keys, the time and the flag are set together or not at all, so a damaged "u"
        // line leaves no half-filled state.
        if (fields.size() == 5 && fields[0] == "u" && CardHistory::IsKey(fields[1]) &&
            CardHistory::IsKey(fields[2]) && (fields[4] == "0" || fields[4] == "1")) {
            if (const std::optional<qint64> time = TimeOf(fields[3])) {
                state.whole = fields[1];
                state.withoutProvisional = fields[2];
                state.seenSince = *time;
                state.returned = fields[4] == "1";
            }
        } else if (fields.size() == 2 && fields[0] == "h" && CardHistory::IsKey(fields[1])) {
            state.writtenHere.insert(fields[1]);
        }
    }
    // Checked after the loop because "h" lines may be read before the "u" line; without a version
    // to belong to, they are dropped.
    if (state.IsEmpty())
        state.writtenHere.clear();
    return state;
}

bool WriteUnconfirmedVersionState(const QString &registerFileName,
                                  const UnconfirmedVersionState &state)
{
    QByteArray lines;
    if (!state.IsEmpty()) {
        lines = "u " + state.whole + ' ' + state.withoutProvisional + ' ' +
                QByteArray::number(state.seenSince) + (state.returned ? " 1\n" : " 0\n");
        for (const QByteArray &key : state.writtenHere)
            lines += "h " + key + '\n';
    }
    return WriteStateFile(UnconfirmedPath(registerFileName), UnconfirmedHeader, lines);
}

qint64 WaitedFor(const QElapsedTimer &since, qint64 seenSince)
{
    // The timer counts only from its start in this run, while the stored time reaches back over
    // earlier ones; the longer wait holds. With 5000 elapsed, Now() at 1000000 and seenSince
    // 940000, the result is 60000. If the system clock was set back below seenSince, the
    // difference is negative and the timer's 5000 is used. `since` must have been started.
    return std::max(since.elapsed(), CardHistory::Now() - seenSince);
}
