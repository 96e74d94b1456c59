/*
 * Helpers for tests that drive the real windows: they replace the data file on disk, create and
 * destroy the windows, and deal with modal dialogs. The file helpers all go through TestDataFile,
 * so they act on the path the program itself uses. ModalWatcher filters events of the whole
 * application, so it needs a live QApplication.
 */
#include "window_test_support.h"

#include "app/startup.h"
#include "record/datafile.h"
#include "windows/Unit1.h"

#include <QApplication>
#include <QDir>
#include <QFile>

QString TestDataFile()
{
    return DataFileName();
}

void RequireTemporaryDataDirectory()
{
    const QString directory = QCoreApplication::applicationDirPath();
    // The added slash matters: with /tmp, a run from /tmp/x passes but /tmpx does not.
    if (!directory.startsWith(QDir::tempPath() + u'/'))
        qFatal("window tests must run from a temporary directory, not %s", qPrintable(directory));
}

void PutDataFile(const QByteArray &bytes)
{
    QFile::remove(TestDataFile());
    QFile file(TestDataFile());
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write the fixture data file");
}

QByteArray DataFileBytes()
{
    QFile file(TestDataFile());
    // The marker text tells a missing file from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no data file>");
}

void RemoveDataFile()
{
    QFile::remove(TestDataFile());
}

void StartProgram()
{
    CreateWindows();
    Form1->show();
}

void EndProgram()
{
    DestroyWindows();
}

ModalWatcher::ModalWatcher(Handler handler) : m_handler(std::move(handler))
{
    qApp->installEventFilter(this);
}

ModalWatcher::~ModalWatcher()
{
    qApp->removeEventFilter(this);
}

bool ModalWatcher::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    if (event->type() == QEvent::Show && widget && widget->isWindow() && widget->isModal()) {
        shown.append(QString::fromLatin1(widget->metaObject()->className()));
        QPointer<QWidget> modal = widget;
        // Show arrives before the dialog's own event loop runs, so the handler waits for the next
        // pass; the QPointer is null if the dialog was deleted meanwhile.
        QTimer::singleShot(0, this, [this, modal] {
            if (!modal)
                return;
            if (m_handler)
                m_handler(modal);
            else
                modal->close();
        });
    }
    return false;
}
