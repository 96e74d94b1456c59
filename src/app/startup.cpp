#include "app/startup.h"

#include "windows/secretclipboard.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"
#include "windows/UnitMessage.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

#include <csignal>

void PrepareApplication(QApplication &application)
{
    Q_INIT_RESOURCE(chipnote);
    // A write past the file-size limit fails like a full disk, with a
    // message, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    application.setWindowIcon(QIcon(QStringLiteral(":/MAINICON.png")));
    // "Tahoma" is rarely installed here; DejaVu Sans keeps the look the same
    // on every machine.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
}

void CreateWindows()
{
    Form1 = new TForm1;
    Form2 = new TForm2;
    frmMessage = new TfrmMessage;
}

void DestroyWindows()
{
    delete frmMessage;
    frmMessage = nullptr;
    delete Form2;
    Form2 = nullptr;
    delete Form1;
    Form1 = nullptr;
}

int RunChipnote(int argc, char **argv)
{
    QApplication application(argc, argv);
    PrepareApplication(application);
    const SecretClipboard clipboard;
    CreateWindows();
    Form1->show();
    application.exec();
    DestroyWindows();
    return 0;
}
