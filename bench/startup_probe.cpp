// Starts like the program (or, with --plain-list, as a plain Qt list program:
// a main window with a menu and a QListWidget of ten entries) and prints the
// wall-clock time of the first paint in nanoseconds since the epoch, then
// exits. startup.sh subtracts the moment it started the process.
// With --card-peak, starts like the program, shows the selected card and
// prints the process's peak memory (kB) once the card window is up.
// With --save-route, starts like the program, opens "Új...", fills in a
// card and prints the seconds from pressing "Ment" to the record window
// gone and the list repainted with the new card selected.
#include "app/startup.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

class FirstPaint : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            QTimer::singleShot(0, watched, [] {
                timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                std::printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return false;
    }

private:
    bool m_seen = false;
};

void ShowPlainList(QObject *firstPaint)
{
    auto *window = new QMainWindow;
    QMenu *menu = window->menuBar()->addMenu(QStringLiteral("&Fájl"));
    for (const char *command : {"Új...", "Szerkeszt...", "Töröl", "Névjegy...", "Kilép"})
        menu->addAction(QString::fromUtf8(command));
    auto *list = new QListWidget;
    for (int i = 0; i < 10; ++i)
        list->addItem(QStringLiteral("+36 30 %1").arg(1000000 + i));
    window->setCentralWidget(list);
    window->resize(408, 334);
    list->viewport()->installEventFilter(firstPaint);
    window->show();
}

// The peak resident memory of this process in kB (VmHWM).
long PeakKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    FirstPaint firstPaint;
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "--plain-list") == 0) {
        ShowPlainList(&firstPaint);
        return application.exec();
    }
    PrepareApplication(application);
    CreateWindows();
    if (std::strcmp(mode, "--card-peak") == 0) {
        ShowListWindow();
        QTimer::singleShot(0, [] {
            QTimer::singleShot(1000, [] {
                std::printf("%ld\n", PeakKilobytes());
                std::fflush(stdout);
                std::_Exit(0);
            });
            Form1->mnuRecord->trigger(); // the card window, until the timer ends it all
        });
    } else if (std::strcmp(mode, "--save-route") == 0) {
        ShowListWindow();
        QTimer::singleShot(0, [] {
            QTimer::singleShot(300, [] {
                const char *values[] = {"0", "Új Kártya +36 30 999 9999", "1", "2", "3", "4"};
                for (int row = 0; row < TForm2::RowCount; ++row)
                    Form2->SetValue(row, QString::fromUtf8(values[row]));
                static QElapsedTimer route;
                route.start();
                Form2->btnSave->click();       // saves and closes the window
                QApplication::processEvents(); // the list's repaint
                Form1->ListBox1->viewport()->repaint();
                std::printf("%.6f\n", double(route.nsecsElapsed()) / 1e9);
                std::fflush(stdout);
                std::_Exit(Form2->isVisible() ? 1 : 0);
            });
            Form1->mnuNew->trigger();
        });
    } else {
        ShowListWindow();
        // Installed last, so asked first: the time is taken in the turn
        // after the paint, before any work the program left for then.
        Form1->ListBox1->viewport()->installEventFilter(&firstPaint);
    }
    return application.exec();
}
