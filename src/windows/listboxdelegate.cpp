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
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(option.palette.color(QPalette::Active, selected ? QPalette::HighlightedText
                                                                    : QPalette::WindowText));
    RunHandler([&] { m_drawItem(painter, index.row(), option.rect, option.state); });
    painter->restore();
}

QSize ListBoxDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), m_itemHeight);
}
