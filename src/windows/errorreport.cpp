/*
 * Runs window handlers behind one catch point and turns whatever they throw into a modal error
 * dialog. RunHandler sorts the exception by type and passes its text to ReportError, which writes
 * it to standard error before asking the user whether to go on. An error caught elsewhere takes
 * the same path, rethrown inside a handler by ReportCaughtError.
 */
#include "windows/errorreport.h"

#include "record/recorderrors.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// True while exec() runs below; its nested event loop can deliver events whose handlers fail in
// turn.
bool dialogShown = false;

[[noreturn]] void EndProgramAtOnce()
{
    // Skips static destructors, atexit functions and stream flushing, so no further program code
    // runs after the choice to stop.
    std::_Exit(0);
}

// Also written to standard error, with what failed when the error says so,
// so that a report can name the cause ("fdatasync: Input/output error").
void ReportError(const QString &message, const QString &detail = {})
{
    const QString line = detail.isEmpty() ? message : message + QStringLiteral(" (%1)").arg(detail);
    std::fprintf(stderr, "%s: %s\n", qPrintable(ErrorDialogCaption()), qPrintable(line));
    if (dialogShown)
        EndProgramAtOnce();
    dialogShown = true;
    QMessageBox dialog(QMessageBox::Critical, ErrorDialogCaption(), ErrorDialogText(message),
                       QMessageBox::Ok | QMessageBox::Cancel, QApplication::activeWindow());
    dialog.setObjectName(QStringLiteral("ErrorDialog"));
    dialog.setEscapeButton(QMessageBox::Cancel);
    // The text names the buttons in English, whatever the user's language.
    dialog.button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    dialog.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
    const int answer = dialog.exec();
    dialogShown = false;
    if (answer != QMessageBox::Ok)
        EndProgramAtOnce();
}

} // namespace

QString ErrorDialogText(const QString &message)
{
    QString text = message;
    if (!text.isEmpty() && !text.endsWith(u'.'))
        text += u'.';
    // The three-argument arg() substitutes in one pass, so a "%2" inside the message stays as it
    // is. "Disk full" becomes "Disk full.", CR CR, then the choices; an empty message gets no full
    // stop.
    return QStringLiteral("%1%2Press OK to ignore and risk data corruption.%3"
                          "Press Cancel to kill the program.")
        .arg(text, QStringLiteral("\r\r"), QStringLiteral("\r"));
}

QString ErrorDialogCaption()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// The pointer must not be null, as std::rethrow_exception requires.
void ReportCaughtError(const std::exception_ptr &error)
{
    RunHandler([&error] { std::rethrow_exception(error); });
}

void RunHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const RecordFileError &error) {
        ReportError(QString::fromUtf8(error.what()), error.Detail());
    } catch (const std::exception &error) {
        ReportError(QString::fromUtf8(error.what()));
    } catch (...) {
        ReportError(QStringLiteral("Unknown error"));
    }
}
