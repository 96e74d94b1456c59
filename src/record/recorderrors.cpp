/*
 * Formats error details; the shorter overload reads errno, so call it before anything else can
 * overwrite that.
 */
#include "record/recorderrors.h"

#include <cerrno>
#include <cstring>

QString SystemErrorDetail(const char *step, int errorNumber)
{
    // strerror's text comes in the locale's encoding.
    return QStringLiteral("%1: %2").arg(QLatin1String(step),
                                        QString::fromLocal8Bit(std::strerror(errorNumber)));
}

QString SystemErrorDetail(const char *step)
{
    return SystemErrorDetail(step, errno);
}
