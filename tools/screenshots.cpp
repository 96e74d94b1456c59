// Renders each window of the real program into a PNG for the README.
// Run by make-screenshots.sh from a directory holding a sample chipnote.txt.
// Usage: screenshots OUTPUT_DIR
#include "app/startup.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"
#include "windows/UnitMessage.h"

#include <QApplication>
#include <QDir>
#include <QTest>

namespace {

void Save(QWidget *window, const QString &file)
{
    QTest::qWait(50);
    if (!window->grab().save(file))
        qFatal("cannot write %s", qPrintable(file));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (argc < 2)
        qFatal("usage: screenshots OUTPUT_DIR");
    const QDir out(QString::fromLocal8Bit(argv[1]));
    PrepareApplication(application);
    CreateWindows();

    Form1->show();
    Form1->SelectEntry(1);
    Save(Form1, out.filePath("list-window.png"));

    // The record and about windows are made when first opened.
    TForm2 *record = RecordWindow();
    record->SetFieldsOf(RecordList->Get(1));
    record->Tag = TForm2::ViewMode;
    record->show();
    Save(record, out.filePath("record-window-view.png"));
    record->btnEdit->click();
    Save(record, out.filePath("record-window-edit.png"));
    record->hide();

    TfrmMessage *about = MessageWindow();
    about->show();
    Save(about, out.filePath("about-window.png"));
    about->hide();

    DestroyWindows();
    return 0;
}
