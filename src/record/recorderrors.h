#pragma once

#include "record/helddirectory.h"

#include <QString>

#include <stdexcept>

// File errors of the record data. what() is the message shown to the user
// (UTF-8); Detail() says which step failed and why, e.g. "fdatasync:
// Input/output error", for standard error and bug reports.
class RecordFileError : public std::runtime_error
{
public:
    explicit RecordFileError(const QString &message, const QString &detail = {})
        : std::runtime_error(message.toUtf8().toStdString()), m_detail(detail)
    {
    }

    const QString &Detail() const { return m_detail; }
    // For standard error: the detail, or the message when there is none.
    QString DetailOrMessage() const
    {
        return m_detail.isEmpty() ? QString::fromUtf8(what()) : m_detail;
    }

private:
    QString m_detail;
};

// A failed system call as a detail: the step, then the system's text for the
// error number.
QString SystemErrorDetail(const char *step, int errorNumber);
// The same for the current errno.
QString SystemErrorDetail(const char *step);

// The data file exists but could not be read.
class EFOpenError : public RecordFileError
{
public:
    explicit EFOpenError(const QString &fileName, const QString &detail = {})
        : RecordFileError(QStringLiteral("Unable to open file \"%1\"").arg(ShownFileName(fileName)),
                          detail)
    {
    }
};

// The data file could not be created for writing.
class EFCreateError : public RecordFileError
{
public:
    explicit EFCreateError(const QString &fileName, const QString &detail = {})
        : RecordFileError(
              QStringLiteral("Unable to create file \"%1\"").arg(ShownFileName(fileName)), detail)
    {
    }
};

// Writing the data file fell short.
class EWriteError : public RecordFileError
{
public:
    explicit EWriteError(const QString &detail = {})
        : RecordFileError(QStringLiteral("Stream write error"), detail)
    {
    }
};

// Only the last step of a save failed: the directory could not be synced
// after the new file took the old one's place. The file holds the new
// register; whether that survives a power cut is not certain.
class EDirectorySyncError : public RecordFileError
{
public:
    explicit EDirectorySyncError(const QString &detail = {})
        : RecordFileError(QStringLiteral("Stream write error: the data file is saved, but the "
                                         "system could not confirm that it survives a power "
                                         "cut; save again to be sure"),
                          detail)
    {
    }
};

// A data file that could not be read at start-up is never replaced in that run.
class UnreadDataFileError : public RecordFileError
{
public:
    explicit UnreadDataFileError(const QString &fileName)
        : RecordFileError(QStringLiteral("Unable to save: the data file \"%1\" could not be "
                                         "read at start-up and is left unchanged")
                              .arg(ShownFileName(fileName)))
    {
    }
};
