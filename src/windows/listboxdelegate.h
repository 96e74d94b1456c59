#pragma once

#include <QStyle>
#include <QStyledItemDelegate>

#include <functional>

// Owner drawing for a list with a fixed item height: sets the painter's font
// and text colour (highlight text for the selected entry, black otherwise),
// then hands the entry to the window's draw handler.
class ListBoxDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using DrawItem =
        std::function<void(QPainter *canvas, int index, const QRect &rect, QStyle::State state)>;

    ListBoxDelegate(int itemHeight, DrawItem drawItem, QObject *parent);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    int m_itemHeight;
    DrawItem m_drawItem;
};
