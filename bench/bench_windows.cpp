// Google Benchmark of the windows: with a huge value, repainting the list and
// opening the card (filling the record window and painting it), with a phone
// number of 20 MiB beside an ordinary card; in a list of a million cards,
// finding one by typing against going to the end. Runs offscreen.
#include "app/startup.h"
#include "cardgen.h"
#include "record/recordline.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

RecordLine CardWithPhoneNumberOf(qsizetype bytes)
{
    return QByteArray(bytes, '7') + ",1234,5678,12345678,87654321,8936300000000000001";
}

// The list window holding the cards of a data file, opened from a
// temporary directory.
void ShowListOf(const QByteArray &dataFile);

// The list window holding one card whose phone number has `bytes` bytes.
void ShowListWith(qsizetype bytes)
{
    ShowListOf(CardWithPhoneNumberOf(bytes));
}

void ShowListOf(const QByteArray &dataFile)
{
    const QTemporaryDir directory;
    const QString fileName = directory.filePath(QStringLiteral("chipnote.txt"));
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(dataFile) < 0)
        qFatal("cannot write %s", qPrintable(fileName));
    file.close();
    RecordList->Open(fileName);
    Form1->SelectEntry(0);
    // Laid out and drawn as the user would see it, before anything is timed:
    // a list whose layout is still pending draws nothing.
    QApplication::processEvents();
    Form1->ListBox1->viewport()->repaint();
}

void PressKey(int key, const QString &text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(Form1->ListBox1, &press);
}

// Typing "Z" from the top of a million cards, and the list drawn: it goes to
// the first entry starting with Z (here there is none, the longest search
// for a list that scans its entries).
void FindByTyping(benchmark::State &state)
{
    ShowListOf(AsDataFile(GenerateCards(int(state.range(0)))));
    for (auto _ : state) {
        Form1->SelectEntry(0);
        Form1->ListBox1->keyboardSearch(QString()); // a new search each time
        PressKey(Qt::Key_Z, QStringLiteral("Z"));
        benchmark::DoNotOptimize(Form1->ListBox1->viewport()->grab()); // as the user sees it
    }
}
BENCHMARK(FindByTyping)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The same list, End pressed from the top: what typing is measured against.
void PressEnd(benchmark::State &state)
{
    ShowListOf(AsDataFile(GenerateCards(int(state.range(0)))));
    for (auto _ : state) {
        Form1->SelectEntry(0);
        PressKey(Qt::Key_End);
        benchmark::DoNotOptimize(Form1->ListBox1->viewport()->grab());
    }
}
BENCHMARK(PressEnd)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void ListRepaint(benchmark::State &state)
{
    ShowListWith(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Form1->ListBox1->viewport()->grab());
}
BENCHMARK(ListRepaint)->Arg(20)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

void OpenCard(benchmark::State &state)
{
    const RecordLine line = CardWithPhoneNumberOf(state.range(0));
    for (auto _ : state) {
        Form2->SetFieldsOf(line); // as the list window opens a card
        Form2->Tag = TForm2::ViewMode;
        Form2->show();
        benchmark::DoNotOptimize(Form2->grab());
        Form2->hide();
    }
}
BENCHMARK(OpenCard)->Arg(20)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    PrepareApplication(application);
    CreateWindows(); // no data file beside the benchmark: the list starts empty
    Form1->resize(408, 334);
    Form1->show();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DestroyWindows();
    return 0;
}
