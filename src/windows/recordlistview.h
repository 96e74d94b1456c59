#pragma once

#include <QElapsedTimer>
#include <QListView>

#include <functional>
#include <utility>

// The list of phone numbers. Typing goes to the first entry (from the
// current one on, wrapping around) whose phone number starts with the typed
// text, as in any list; here found by binary search over the sorted cards
// instead of a scan over every entry's text. Gaining the focus, the list
// tells a screen reader which entry is current, not only that it is a list.
class RecordListView : public QListView
{
    Q_OBJECT
public:
    using QListView::QListView;

    // The rows [first, last) whose text starts with a prefix, as the list's
    // order places them together (first == last when there are none), and
    // whether rows outside them may start with it too (the collation could
    // split the prefix): then the texts are searched one by one.
    struct PrefixRows
    {
        int first = 0;
        int last = 0;
        bool maySplit = true;
    };
    using PrefixRange = std::function<PrefixRows(const QString &prefix)>;
    void SetPrefixRange(PrefixRange range) { m_prefixRange = std::move(range); }

    void keyboardSearch(const QString &search) override;

protected:
    void focusInEvent(QFocusEvent *event) override;
    // Its window active again, the list names its current entry once more.
    void changeEvent(QEvent *event) override;

private:
    // The row to go to for the typed text, from `start` on, or -1.
    int FindFrom(int start, const QString &typed) const;

    PrefixRange m_prefixRange;
    QString m_typed;
    QElapsedTimer m_lastKey;
};
