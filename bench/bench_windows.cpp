// Google Benchmark of the windows with a huge value: repainting the list and
// opening the card (filling the record window and painting it), with a phone
// number of 20 MiB beside an ordinary card. Runs offscreen.
#include "app/startup.h"
#include "record/recordline.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

RecordLine CardWithPhoneNumberOf(qsizetype bytes)
{
    return QByteArray(bytes, '7') + ",1234,5678,12345678,87654321,8936300000000000001";
}

// The list window holding one card whose phone number has `bytes` bytes,
// opened from a data file in a temporary directory.
void ShowListWith(qsizetype bytes)
{
    const QTemporaryDir directory;
    const QString fileName = directory.filePath(QStringLiteral("chipnote.txt"));
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(CardWithPhoneNumberOf(bytes)) < 0)
        qFatal("cannot write %s", qPrintable(fileName));
    file.close();
    RecordList->Open(fileName);
    Form1->SelectEntry(0);
}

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
