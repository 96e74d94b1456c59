#include "windows/recordlistview.h"

#include "windows/stringgridaccessible.h"

#include <QApplication>

void RecordListView::keyboardSearch(const QString &search)
{
    const int rows = model() ? model()->rowCount(rootIndex()) : 0;
    if (search.isEmpty()) {
        m_lastKey.invalidate(); // the next key starts a new search
        return;
    }
    if (rows == 0)
        return;
    // As QAbstractItemView does: keys typed in quick succession add up; a
    // new search, or the same key again ("aaa"), starts past the current row.
    const bool goingOn =
        m_lastKey.isValid() && m_lastKey.elapsed() <= QApplication::keyboardInputInterval();
    m_lastKey.start();
    m_typed = goingOn ? m_typed + search : search;
    const bool sameKey = m_typed.size() > 1 && m_typed.count(m_typed.back()) == m_typed.size();
    const QString wanted = sameKey ? QString(m_typed.back()) : m_typed;
    int start = currentIndex().isValid() ? currentIndex().row() : 0;
    if ((!goingOn && currentIndex().isValid()) || sameKey)
        start = (start + 1) % rows;
    const int found = FindFrom(start, wanted);
    if (found >= 0)
        setCurrentIndex(model()->index(found, 0, rootIndex()));
}

int RecordListView::FindFrom(int start, const QString &typed) const
{
    if (m_prefixRange) {
        const PrefixRows rows = m_prefixRange(typed);
        if (rows.first < rows.last)
            return start >= rows.first && start < rows.last ? start : rows.first;
        if (!rows.maySplit)
            return -1;
    }
    // None by the collation's rules, which may have split the prefix (e.g.
    // "c" against Hungarian "cs"): the entries' texts, from `start` on.
    const int rows = model()->rowCount(rootIndex());
    for (int i = 0; i < rows; ++i) {
        const int row = (start + i) % rows;
        if (model()
                ->index(row, 0, rootIndex())
                .data()
                .toString()
                .startsWith(typed, Qt::CaseInsensitive))
            return row;
    }
    return -1;
}

void RecordListView::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    AnnounceCurrentItemAfterFocus(this);
}

void RecordListView::changeEvent(QEvent *event)
{
    QListView::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && hasFocus())
        AnnounceCurrentItemAfterActivation(this);
}
