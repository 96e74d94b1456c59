#pragma once

#include <QString>

#include <stdexcept>

// File errors of the record data. what() is the message shown to the user (UTF-8).
class RecordFileError : public std::runtime_error
{
public:
    explicit RecordFileError(const QString &message)
        : std::runtime_error(message.toUtf8().toStdString())
    {
    }
};

// The data file exists but could not be read.
class EFOpenError : public RecordFileError
{
public:
    explicit EFOpenError(const QString &fileName)
        : RecordFileError(QStringLiteral("Unable to open file \"%1\"").arg(fileName))
    {
    }
};

// The data file could not be created for writing.
class EFCreateError : public RecordFileError
{
public:
    explicit EFCreateError(const QString &fileName)
        : RecordFileError(QStringLiteral("Unable to create file \"%1\"").arg(fileName))
    {
    }
};

// Writing the data file fell short.
class EWriteError : public RecordFileError
{
public:
    EWriteError() : RecordFileError(QStringLiteral("Stream write error")) {}
};
