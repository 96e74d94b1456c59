// Renders each window of the real program into a PNG for the README.
// Run by make-screenshots.sh from a directory holding a sample chipnote.txt.
// Usage: screenshots OUTPUT_DIR
#include "app/startup.h"
#include "record/recordline.h"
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

    Form2->SetFields(RecordFields::FromLine(RecordList->Get(1)));
    Form2->Tag = TForm2::ViewMode;
    Form2->show();
    Save(Form2, out.filePath("record-window-view.png"));
    Form2->btnEdit->click();
    Save(Form2, out.filePath("record-window-edit.png"));
    Form2->hide();

    frmMessage->show();
    Save(frmMessage, out.filePath("about-window.png"));
    frmMessage->hide();

    DestroyWindows();
    return 0;
}
