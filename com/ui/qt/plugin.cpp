// libZOLAV_ui_qt.so: the Qt views of ZOLAV_com (the fingerprint dialog) and
// of ZOLAV_api (the busy window). Both libraries open it by its full path in
// their own directory; only these C entry points are visible.

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

#include "ui/qt/busy_window.h"
#include "ui/qt/qt_view.h"

static void InitBusyArt() { Q_INIT_RESOURCE(zolav_art); }

namespace {

// A host without an application of its own gets one; it lives as long as
// the process (the plugin is never unloaded).
QApplication* Application() {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "ZOLAV_com";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

QLabel* busy = nullptr;

}  // namespace

#define ZOLAV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// 0 once the dialog has been shown and closed; non-zero when it could not be
// shown (the caller then uses another view).
ZOLAV_PLUGIN_EXPORT int zolav_qt_dialog_run(zolav::ui::DialogEvents* events) {
    if (events == nullptr || Application() == nullptr) return 1;
    zolav::ui::qt::QtRunner runner;
    return runner.RunModal(*events) ? 0 : 1;
}

ZOLAV_PLUGIN_EXPORT int zolav_qt_busy_show(void) {
    if (Application() == nullptr) return 1;
    InitBusyArt();
    if (busy == nullptr) {
        busy = new QLabel(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
        const QPixmap picture(":/zolav/art/busy.bmp");
        busy->setPixmap(picture);
        busy->setFixedSize(picture.size());
    }
    QRect owner;
    if (QWidget* active = QApplication::activeWindow()) owner = active->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen()) owner = screen->geometry();
    busy->move(owner.x() + owner.width() / 2 - busy->width() / 2, owner.y() + owner.height() / 2 - busy->height() / 2);
    busy->show();
    busy->raise();
    // Painted now: nobody runs an event loop while the certificate is read.
    QCoreApplication::processEvents();
    busy->repaint();
    return 0;
}

ZOLAV_PLUGIN_EXPORT int zolav_qt_busy_hide(void) {
    if (busy != nullptr) {
        busy->hide();
        delete busy;
        busy = nullptr;
        QCoreApplication::processEvents();
    }
    return 0;
}
