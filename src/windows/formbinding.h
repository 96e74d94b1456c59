#pragma once

// Window definitions name the handler of each event, as "OnClick",
// "OnDrawItem", "OnCreate", "OnShow", "OnDeactivate" or "OnDestroy" dynamic
// properties in the .ui files. A window binds those names to its methods
// through a table, and every handler runs through RunHandler, so errors are
// reported before they reach Qt.

#include "app/errorreport.h"

#include <QAbstractButton>
#include <QAction>
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QRect>
#include <QStyle>
#include <QVariant>

class QPainter;

template <typename Form> struct HandlerTable
{
    using Handler = void (Form::*)();
    using DrawHandler = void (Form::*)(QPainter *, int, const QRect &, QStyle::State);

    QHash<QByteArray, Handler> handlers;
    QHash<QByteArray, DrawHandler> drawHandlers;
};

// The handler named by the object's property, or null when it names none.
template <typename Handler>
Handler NamedHandler(const QObject *object, const char *event,
                     const QHash<QByteArray, Handler> &table)
{
    const QByteArray name = object->property(event).toByteArray();
    if (name.isEmpty())
        return nullptr;
    const auto found = table.constFind(name);
    if (found == table.cend())
        qFatal("%s.%s names unknown handler %s", qPrintable(object->objectName()), event,
               name.constData());
    return *found;
}

// Connects every component's "OnClick" to its named handler.
template <typename Form> void BindClickHandlers(Form *form, const HandlerTable<Form> &table)
{
    for (QObject *component : form->template findChildren<QObject *>()) {
        const auto handler = NamedHandler(component, "OnClick", table.handlers);
        if (!handler)
            continue;
        auto run = [form, handler] { RunHandler([form, handler] { (form->*handler)(); }); };
        if (auto *action = qobject_cast<QAction *>(component))
            QObject::connect(action, &QAction::triggered, form, run);
        else if (auto *button = qobject_cast<QAbstractButton *>(component))
            QObject::connect(button, &QAbstractButton::clicked, form, run);
        else
            qFatal("%s cannot be clicked", qPrintable(component->objectName()));
    }
}

// Runs the form's own handler for one of its events, if it names one.
template <typename Form>
void RunFormEvent(Form *form, const char *event, const HandlerTable<Form> &table)
{
    if (const auto handler = NamedHandler(form, event, table.handlers))
        RunHandler([form, handler] { (form->*handler)(); });
}
