#pragma once

#include <QAccessible>

class QAbstractItemView;
class QObject;
class QString;
class StringGrid;

// The StringGrid as assistive technology reads it: a table like any other
// (a header row, a header column, then the cells), whose cells also say
// whether they can be edited now: editable in edit mode, read-only in view
// mode and for the fixed label cells. Installed with QAccessible::installFactory.
QAccessibleInterface *StringGridAccessibleFactory(const QString &className, QObject *object);

// Tells assistive technology that the view's current item has the focus, so
// a screen reader names that item rather than the view as a whole.
void AnnounceCurrentItem(QAbstractItemView *view);
// The same once the view's focus event has been handled: after the focus
// event Qt sends for the view itself, which names the view alone.
void AnnounceCurrentItemAfterFocus(QAbstractItemView *view);
// The same once the view's window has become active (at start-up, or when
// a window over it closed), a moment after the window's own activation: a
// screen reader that handles a focus event before the activation it came
// with says only the window's name, and passes over a focus event for the
// item it already presents.
void AnnounceCurrentItemAfterActivation(QAbstractItemView *view);

// The grid's cells are made anew for assistive technology: a screen reader
// passes over a focus event for the object it already presents, and says
// a cell announced after this as it says a newly focused one.
void RenewGridCells(StringGrid *grid);
