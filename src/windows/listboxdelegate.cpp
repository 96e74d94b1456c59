#include "windows/listboxdelegate.h"

#include "windows/errorreport.h"

#include <QPainter>

ListBoxDelegate::ListBoxDelegate(int itemHeight, DrawItem drawItem, QObject *parent)
    : QStyledItemDelegate(parent), m_itemHeight(itemHeight), m_drawItem(std::move(drawItem))
{
}

void ListBoxDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                            const QModelIndex &index) const
{
    painter->save();
    painter->setFont(option.font);
    // The list's font is black on the entries' fixed light backgrounds, in
    // any theme; the selected entry takes the theme's highlight colours.
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(selected ? option.palette.color(QPalette::Active, QPalette::HighlightedText)
                             : QColor(Qt::black));
    RunHandler([&] { m_drawItem(painter, index.row(), option.rect, option.state); });
    painter->restore();
}

QSize ListBoxDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), m_itemHeight);
}
