#pragma once
// A frameless window with a title frame along its top, for the title drag tests.
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include "pavex/title.h"

namespace Pavex::test {

struct TitledWindow {
    TitledWindow() : title(new CFancyTitle(&window))
    {
        window.resize(300, 200);
        title->setGeometry(0, 0, 300, 40);
        window.move(100, 100);
        window.show();
    }

    QWidget window{nullptr, Qt::FramelessWindowHint};
    CFancyTitle* title;
};

// A mouse event at a point of the widget; the global position follows from it.
inline void SendMouse(QWidget* to, QEvent::Type type, const QPoint& local, Qt::MouseButton button,
                      Qt::MouseButtons buttons)
{
    QMouseEvent event(type, local, to->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(to, &event);
}

}  // namespace Pavex::test
