// Starts like the program (or, with --empty, as an empty Qt main window) and
// prints the wall-clock time of the first paint in nanoseconds since the
// epoch, then exits. startup.sh subtracts the moment it started the process.
#include "app/startup.h"
#include "windows/Unit1.h"

#include <QApplication>
#include <QMainWindow>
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

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    FirstPaint firstPaint;
    if (argc > 1 && std::strcmp(argv[1], "--empty") == 0) {
        auto *window = new QMainWindow;
        window->resize(408, 334);
        window->installEventFilter(&firstPaint);
        window->show();
    } else {
        PrepareApplication(application);
        CreateWindows();
        Form1->ListBox1->viewport()->installEventFilter(&firstPaint);
        Form1->show();
    }
    return application.exec();
}
