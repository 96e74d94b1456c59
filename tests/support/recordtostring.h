#pragma once

#include "record/recordline.h"

#include <QTest>

// A failing QCOMPARE of card fields prints all six, in stored order.
inline char *toString(const RecordFields &fields)
{
    const QByteArray text = "{" + fields.PhoneNumber + " | " + fields.Pin1 + " | " + fields.Pin2 +
                            " | " + fields.Puk1 + " | " + fields.Puk2 + " | " + fields.SimNumber +
                            "}";
    return QTest::toString(text);
}
