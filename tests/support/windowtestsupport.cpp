/*
 * Starts and ends the program inside a test process and lets tests handle windows that block their
 * caller. StartProgram follows the program's own start-up and leaves the global windows for tests
 * to drive, until EndProgram destroys them. A modal window holds up the call that opened it, so a
 * ModalWatcher must exist before that call; it then acts from within the window's own event loop.
 */
#include "windowtestsupport.h"
#include "record/cardhistory.h"
#include "record/lockedregister.h"
#include "record/ownversion.h"
#include "record/registerseal.h"

#include <cmath>

#include "app/startup.h"
#include "record/datafile.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"
#include "windows/UnitMessage.h"

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTest>
#include <QTimer>

QString TestDataFile()
{
    return DataFileName();
}

void RequireTemporaryDataDirectory()
{
    const QString directory = QCoreApplication::applicationDirPath();
    // The added slash makes the whole folder name count: with "/tmp" as the temporary path,
    // "/tmpfiles/x" is refused.
    if (!directory.startsWith(QDir::tempPath() + u'/'))
        qFatal("window tests must run from a temporary directory, not %s", qPrintable(directory));
}

void RemoveDataFile()
{
    // A clean folder for each test, and nothing kept of it elsewhere.
    for (const QString &fileName : {TestDataFile(), LockedFileNameFor(TestDataFile())}) {
        QFile::remove(fileName);
        QFile::remove(CardHistoryFileName(fileName));
        ForgetOwnVersion(fileName, {});
        ForgetRegisterKeys(fileName);
    }
}

std::optional<int> StartProgram()
{
    QString registerFileName;
    if (const std::optional<int> exitCode = ChooseRegister(registerFileName))
        return exitCode;
    if (const std::optional<int> exitCode = CreateWindows(registerFileName))
        return exitCode;
    // Made now, so tests may reach into them before opening them.
    RecordWindow();
    MessageWindow();
    // Form1 is the parent and so owns the tester, which goes away with that window.
    new QAbstractItemModelTester(Form1->ListModel,
                                 QAbstractItemModelTester::FailureReportingMode::QtTest, Form1);
    ShowListWindow();
    return std::nullopt;
}

void EndProgram()
{
    DestroyWindows();
}

QStringList ListEntries()
{
    QStringList entries;
    for (int row = 0; row < Form1->ListModel->rowCount(); ++row)
        entries.append(Form1->ListModel->index(row).data().toString());
    return entries;
}

ModalWatcher::ModalWatcher(Handler handler) : m_handler(std::move(handler))
{
    // A filter on the application object sees events for its widgets before they do, so windows
    // need not be known beforehand.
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
        // The Show event arrives before the window's event loop runs, so the handler is put off to
        // that loop. With the watcher as context, the call is dropped if the watcher goes first;
        // the QPointer covers a window deleted meanwhile.
        QTimer::singleShot(0, this, [this, modal] {
            if (!modal)
                return;
            if (m_handler)
                m_handler(modal);
            else
                modal->close();
        });
    }
    // The event is just observed and still reaches its receiver.
    return false;
}

ModalWatcher::Handler AnswerMessageBox(QMessageBox::StandardButton button,
                                       QList<ShownMessageBox> *seen)
{
    return [button, seen](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            // Closed before QFAIL, which returns from this lambda; left open, the window would
            // keep the test waiting.
            modal->close();
            QFAIL(qPrintable(QStringLiteral("unexpected modal window %1")
                                 .arg(QString::fromLatin1(modal->metaObject()->className()))));
        }
        if (seen) {
            ShownMessageBox shown{box->windowTitle(), box->text(), box->icon(), {}, {}};
            for (QMessageBox::StandardButton standard : {QMessageBox::Ok, QMessageBox::Cancel}) {
                if (QAbstractButton *candidate = box->button(standard)) {
                    shown.buttons.append(standard);
                    shown.buttonTexts.append(candidate->text().remove(u'&'));
                }
            }
            seen->append(shown);
        }
        box->button(button)->click();
    };
}

double ContrastRatio(const QColor &a, const QColor &b)
{
    auto luminance = [](const QColor &c) {
        auto channel = [](double v) {
            v /= 255.0;
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
    };
    // White has luminance 1 and black 0, giving 1.05 / 0.05 = 21; equal colours give 1. Taking the
    // larger over the smaller makes the order of the arguments irrelevant.
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
