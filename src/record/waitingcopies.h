#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>

// What ConflictCopyBook keeps of the copies that wait, so that a restart
// during the wait changes nothing. It holds no values: a copy is known by
// its RegisterStamp key, a card by CardHistory::KeyOf. Kept outside the
// synced folder (see localstate.h), written whole (see datasavefile.h);
// removed once no copy waits.
struct WaitingCopiesState
{
    QHash<QByteArray, qint64> seenSince; // copy stamp key -> CardHistory::Now() at the first look
    QSet<QByteArray> provisionalKeys;    // cards taken from waiting copies
    QByteArray dependsOn;                // see ConflictCopyBook::DependsOn

    bool IsEmpty() const
    {
        return seenSince.isEmpty() && provisionalKeys.isEmpty() && dependsOn.isEmpty();
    }
    bool operator==(const WaitingCopiesState &) const = default;
};

// Empty when there is none or it cannot be read.
WaitingCopiesState ReadWaitingCopiesState(const QString &registerFileName);

// Writes the state, or removes the file when the state is empty. Returns
// false, having said why on standard error, when that failed: the state
// then lasts for this run only.
bool WriteWaitingCopiesState(const QString &registerFileName, const WaitingCopiesState &state);

// A version that replaced this machine's last one and waits to be judged
// (see SiblingGuard), kept the same way: its stamp keys, when this machine
// first saw it, whether it is one from before ours, and the versions this
// machine wrote while it waits.
struct UnconfirmedVersionState
{
    QByteArray whole;
    QByteArray withoutProvisional;
    qint64 seenSince = 0; // CardHistory::Now() at the first look
    bool returned = false;
    QSet<QByteArray> writtenHere;

    bool IsEmpty() const { return whole.isEmpty(); }
    bool operator==(const UnconfirmedVersionState &) const = default;
};

UnconfirmedVersionState ReadUnconfirmedVersionState(const QString &registerFileName);
bool WriteUnconfirmedVersionState(const QString &registerFileName,
                                  const UnconfirmedVersionState &state);

// How long something that waits (a copy, a version to be judged) has waited:
// in this run (`since`), or since a run first saw it (`seenSince`,
// CardHistory::Now() then), whichever is longer.
qint64 WaitedFor(const QElapsedTimer &since, qint64 seenSince);
