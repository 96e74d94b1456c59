#pragma once

#include <QString>

#include <exception>
#include <functional>

// The text of the error dialog for a message: the message with a full stop
// appended when it has none, CR CR, then the two choices separated by CR.
QString ErrorDialogText(const QString &message);

// The error dialog's caption: the executable's name without directory and
// extension.
QString ErrorDialogCaption();

// Runs one event handler. An error escaping it is reported in the error
// dialog: OK abandons the handler and the run goes on; Cancel, Escape or
// closing the dialog ends the program at once with exit code 0, and so does
// a second error while the dialog is shown. This is the one place where
// handler errors are caught, before they could unwind through Qt's frames.
void RunHandler(const std::function<void()> &handler);

// Reports an error caught where no handler ran (the register following its
// file by itself) as RunHandler reports one escaping a handler.
void ReportCaughtError(const std::exception_ptr &error);

// The window's handler as a slot that runs it through RunHandler, for
// connect(); called directly, it runs the handler the same way.
template <typename Window> auto Guarded(Window *window, void (Window::*handler)())
{
    return [window, handler] { RunHandler([window, handler] { (window->*handler)(); }); };
}
