// Draws the application icon at the sizes the desktop's icon theme wants,
// from the same shapes as src/app/resources/chipnote.svg (a 32-unit grid).
// Usage: make-icons OUTPUT_DIR   writes OUTPUT_DIR/SIZExSIZE/chipnote.png
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    // Exit status 2 means a missing argument, 1 a failed write.
    if (argc < 2)
        return 2;
    for (int size : {32, 48, 64, 128, 256}) {
        QImage image(size, size, QImage::Format_ARGB32);
        // A new QImage holds uninitialised pixels, so it is cleared before drawing.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Shapes stay in grid units: at size 64 the factor is 2, so x = 4.5 lands on pixel 9.
        painter.scale(size / 32.0, size / 32.0);
        QPainterPath card;
        // A 1-unit pen centred on 4.5 covers 4 to 5, exactly one pixel column at size 32.
        card.moveTo(4.5, 2.5);
        card.lineTo(21.5, 2.5);
        card.lineTo(27.5, 8.5);
        card.lineTo(27.5, 29.5);
        card.lineTo(4.5, 29.5);
        card.closeSubpath();
        painter.setPen(
            QPen(QColor(0x14, 0x3c, 0x78), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter.setBrush(QColor(0x28, 0x6e, 0xc8));
        painter.drawPath(card);
        painter.setPen(QPen(QColor(0x96, 0x6e, 0x14), 1.0));
        painter.setBrush(QColor(0xeb, 0xbe, 0x3c));
        painter.drawRect(QRectF(9.5, 12.5, 13, 12));
        // Both lines end on the rectangle's outline, as 12.5 + 12 = 24.5 and 9.5 + 13 = 22.5.
        painter.drawLine(QPointF(15.5, 12.5), QPointF(15.5, 24.5));
        painter.drawLine(QPointF(9.5, 18.5), QPointF(22.5, 18.5));
        painter.end();
        const QString directory =
            QStringLiteral("%1/%2x%2").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        // The first failure stops the run, leaving smaller sizes already written.
        if (!QDir().mkpath(directory) || !image.save(directory + QStringLiteral("/chipnote.png")))
            return 1;
    }
    return 0;
}
