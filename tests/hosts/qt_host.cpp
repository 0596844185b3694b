// A Qt program with its own QApplication running: it logs in by fingerprint
// and reads a certificate on its main thread, from its event loop, then on
// a worker thread while the loop goes on. The libraries must not touch its
// application or its loop. Exit status 0 when every call succeeded.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <thread>

#include <zolav/ZOLAV_api.h>

namespace {

int Session(const char* where) {
    int32_t session = 0;
    uint8_t der[2048];
    int32_t length = 0;
    int32_t r = bioOpenin(&session);
    if (r == 0) r = bioLoginBioAuth(session);
    if (r == 0) r = bioGetCertificate(session, 1, 1, der, &length);
    bioCloseOut();
    std::printf("%s: %d (%d bytes)\n", where, static_cast<int>(r), static_cast<int>(length));
    return r == 0 && length > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;  // the program's own window, active while it asks
    window.resize(320, 200);
    window.show();
    int failures = 0;
    std::thread worker;
    QTimer::singleShot(0, [&] {
        failures += Session("main thread");
        worker = std::thread([&] {
            failures += Session("worker thread");
            QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
        });
    });
    const int status = QApplication::exec();
    if (worker.joinable()) worker.join();
    return status == 0 && failures == 0 ? 0 : 1;
}
