/*
 * Checks how an exception thrown in a handler becomes an error dialog and what the answer does to
 * the run. Answering OK is tested in this process, since the run goes on. The other answers end
 * the process, so programEnds() starts this executable again with CHIPNOTE_TEST_ANSWER set, and
 * main() then takes the RunChild() path instead of running the tests. The parent judges the child
 * by its output and exit code.
 */
#include "windowtestsupport.h"

#include "record/recorderrors.h"
#include "windows/errorreport.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// The error dialog: its text, caption and both answers. Answers that end the
// program are checked in a child process running this executable.
class TestErrorReport : public QObject
{
    Q_OBJECT
private slots:
    void text_data();
    void text();
    void okAbandonsTheHandlerAndGoesOn();
    void caughtErrorIsReportedAsAHandlersIs();
    void programEnds_data();
    void programEnds();
};

void TestErrorReport::text_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    const QString tail =
        "Press OK to ignore and risk data corruption.\rPress Cancel to kill the program.";
    // clang-format off
    QTest::newRow("full stop appended")     << "Stream write error" << "Stream write error.\r\r" + tail;
    // A message that already ends in a full stop gets no second one, and an empty message gets
    // none at all.
    QTest::newRow("full stop kept")         << "Done."              << "Done.\r\r" + tail;
    QTest::newRow("empty message")          << ""                   << "\r\r" + tail;
    // Would fail if the message were used as a pattern for QString::arg(), which replaces %1 and
    // %2.
    QTest::newRow("placeholders stay text") << "%1 %2"              << "%1 %2.\r\r" + tail;
    // clang-format on
}

void TestErrorReport::text()
{
    QFETCH(QString, message);
    QFETCH(QString, expected);
    QCOMPARE(ErrorDialogText(message), expected);
}

void TestErrorReport::okAbandonsTheHandlerAndGoesOn()
{
    QList<ShownMessageBox> seen;
    // Installed before RunHandler(), which does not return until the dialog is answered.
    ModalWatcher watcher(AnswerMessageBox(QMessageBox::Ok, &seen));
    QStringList steps;
    RunHandler([&] {
        steps << "before";
        throw EWriteError(SystemErrorDetail("fdatasync", EIO)); // for stderr, not the dialog
        steps << "after";
    });
    steps << "run goes on";
    // The throw leaves the handler, so "after" is missing, but RunHandler() swallows the exception
    // and its caller continues.
    QCOMPARE(steps, (QStringList{"before", "run goes on"}));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].caption, "tst_errorreport");
    QCOMPARE(seen[0].text, ErrorDialogText("Stream write error"));
    QCOMPARE(seen[0].icon, QMessageBox::Critical);
    QVERIFY(seen[0].buttons.contains(QMessageBox::Cancel));

    // A later error is reported again.
    RunHandler([] { throw EWriteError(); });
    // Two in total: the dialog from the first handler and this one.
    QCOMPARE(watcher.shown.size(), 2);
}

// An error caught elsewhere (the register following its file by itself)
// gets the same dialog.
void TestErrorReport::caughtErrorIsReportedAsAHandlersIs()
{
    QList<ShownMessageBox> seen;
    ModalWatcher watcher(AnswerMessageBox(QMessageBox::Ok, &seen));
    ReportCaughtError(std::make_exception_ptr(EFCreateError("cards.txt")));
    // An exception from outside the program's own error types is shown by its what() text.
    ReportCaughtError(std::make_exception_ptr(std::runtime_error("Out of memory")));
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].caption, "tst_errorreport");
    QCOMPARE(seen[0].text, ErrorDialogText("Unable to create file \"cards.txt\""));
    QCOMPARE(seen[1].text, ErrorDialogText("Out of memory"));
    QCOMPARE(seen[1].icon, QMessageBox::Critical);
}

void TestErrorReport::programEnds_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("dialog closed") << "close";
    // An error raised while the dialog is still open ends the program too, without waiting for an
    // answer.
    QTest::newRow("second error while shown") << "second-error";
}

void TestErrorReport::programEnds()
{
    QFETCH(QString, answer);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CHIPNOTE_TEST_ANSWER", answer);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(20000));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // RunChild() returns 3 if the run goes on, so 0 shows that the dialog ended the process.
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.contains("dialog shown"), output.constData());
    QVERIFY2(!output.contains("went on"), output.constData());
    // What failed goes to standard error beside the dialog.
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    const QString expected = "tst_errorreport: Stream write error (fdatasync: " +
                             QString::fromLocal8Bit(std::strerror(EIO)) + ")";
    QVERIFY2(errors.contains(expected), qPrintable(errors));
}

// Child: reports an error, answers the dialog as told, and prints whether
// the run went on afterwards.
static int RunChild(int argc, char **argv, const QString &answer)
{
    QApplication application(argc, argv);
    ModalWatcher watcher([&](QWidget *modal) {
        std::printf("dialog shown\n");
        // Flushed at once, so the parent sees the line however the process ends after the answer.
        std::fflush(stdout);
        auto *dialog = qobject_cast<QMessageBox *>(modal);
        if (answer == "cancel")
            dialog->button(QMessageBox::Cancel)->click();
        else if (answer == "escape")
            QTest::keyClick(dialog, Qt::Key_Escape);
        else if (answer == "close")
            dialog->close();
        else
            RunHandler([] { throw EWriteError(); });
    });
    RunHandler([] { throw EWriteError(SystemErrorDetail("fdatasync", EIO)); });
    std::printf("went on\n");
    return 3;
}

int main(int argc, char **argv)
{
    // Read before the tests are set up: a child that ran them would start children of its own.
    const QString answer = qEnvironmentVariable("CHIPNOTE_TEST_ANSWER");
    if (!answer.isEmpty())
        return RunChild(argc, argv, answer);
    QApplication application(argc, argv);
    TestErrorReport test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_errorreport.moc"
