// zolav-dialog: the program that shows the libraries' windows on Linux, the
// fingerprint dialog and the busy window, so that no program that loads the
// libraries ever gets Qt. The libraries start it for one window, beside
// themselves, and drive it over the socket on descriptor 3
// (ui/dialog_wire.h). It shows what it is sent and sends back what the
// person does; the end of the stream ends it.
//
// Test hook: ZOLAV_DIALOG_TEST_PRESS=ok clicks OK whenever it is offered;
// =cancel clicks the cancel button once it is offered during a scan, then OK
// to close; as a person would with the mouse.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/dialog_wire.h"
#include "ui/qt/qt_view.h"

namespace {

using namespace zolav::ui;

const int kWire = wire::kDescriptor;
// Every record from the library, from the hello on.
wire::RecordReader gRecords;

void SendRecord(char type, const std::string& payload = {}) {
    const std::string r = wire::Record(type, payload);
    std::size_t done = 0;
    while (done < r.size()) {
        const ssize_t n = ::send(kWire, r.data() + done, r.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(0);  // the library is gone: so is the window
        done += static_cast<std::size_t>(n);
    }
}

// Reads the wire as Qt's loop runs; `onRecord` gets each record. The end
// of the stream (the library closed it, or its process ended) ends us.
class WireReader : public QObject {
public:
    explicit WireReader(std::function<void(char, const std::string&)> onRecord)
        : onRecord_(std::move(onRecord)), notifier_(kWire, QSocketNotifier::Read) {
        connect(&notifier_, &QSocketNotifier::activated, this, [this] { ReadSome(); });
    }
    // Records that came with the hello are handed on once the loop runs.
    void Start() {
        QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection);
    }
    void ReadSome() {
        char buffer[512];
        const ssize_t n = ::recv(kWire, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) std::_Exit(0);
        gRecords.Feed(buffer, static_cast<std::size_t>(n));
        Deliver();
    }

private:
    void Deliver() {
        while (auto r = gRecords.Next()) onRecord_(r->first, r->second);
    }

    std::function<void(char, const std::string&)> onRecord_;
    QSocketNotifier notifier_;
};

// A click on a control as the mouse gives it: press and release in its middle.
void Click(QWidget* control) {
    if (control == nullptr) return;
    const QPointF at(control->width() / 2.0, control->height() / 2.0);
    const QPointF global = control->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(control, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(control, &release);
}

// The run's events, sent to the library; the faces it sends, shown.
class RemoteEvents final : public DialogEvents {
public:
    explicit RemoteEvents(const DialogFace& first) : face_(first) {}

    void OnInitDialog(DialogView& view) override {
        view_ = &view;
        view.Show(face_);  // the hello's face, until the run sends its own
        SendRecord(wire::kReady);
    }
    void OnWake() override {}
    void OnOkClicked() override { SendRecord(wire::kOk); }
    void OnCancelClicked() override { SendRecord(wire::kCancel); }
    void OnOtherClicked() override { SendRecord(wire::kOther); }
    bool OnKeyDown(Key key) override {
        SendRecord(wire::kKey, std::string(1, key == Key::Enter ? '\1' : '\0'));
        return true;
    }
    void OnCloseRequest() override { SendRecord(wire::kClose); }
    const DialogFace& Face() const override { return face_; }

    void Record(char type, const std::string& payload) {
        if (type == wire::kEnd) std::_Exit(0);
        if (type != wire::kFace) return;  // a later version's record
        if (auto face = wire::ParseFace(payload)) {
            face_ = *face;
            if (view_ != nullptr) view_->Show(face_);
        }
    }

private:
    DialogFace face_;
    DialogView* view_ = nullptr;
};

// True once the library has closed its end: the window is no longer wanted.
bool LibraryGone() {
    char byte;
    return ::recv(kWire, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Qt's own chatter (a missing runtime directory, a font cache) is not the
// host's business: only what stops a window still wanted is said, on
// standard error. (A busy window given up at once may still be starting
// when its display goes away with the program that asked for it.)
void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if ((type == QtCriticalMsg || type == QtFatalMsg) && !LibraryGone())
        std::fprintf(stderr, "zolav-dialog: %s\n", message.toLocal8Bit().constData());
}

int Fingerprint(WireReader*& wireReader, const std::string& faceBytes, text::Language language) {
    const auto first = wire::ParseFace(faceBytes);
    RemoteEvents events(first.value_or(DialogFace{}));
    wireReader = new WireReader([&events](char type, const std::string& payload) { events.Record(type, payload); });
    wireReader->Start();
    qt::QtRunner runner;
    runner.language = language;
    const char* press = std::getenv("ZOLAV_DIALOG_TEST_PRESS");
    const std::string script = press != nullptr ? press : "";
    bool cancelled = false;
    if (script == "ok" || script == "cancel") {
        runner.onShown = [&, okWasEnabled = false](QWidget& dialog, const DialogFace& face) mutable {
            QWidget* target = nullptr;
            // OK whenever it is offered; with "cancel", once the scan was cancelled.
            const bool pressOk = script == "ok" || cancelled;
            if (pressOk && face.okEnabled && !okWasEnabled) target = qt::Control(dialog, kControlOk);
            if (script == "cancel" && !cancelled && face.cancelVisible && face.cancelEnabled && !face.okEnabled) {
                cancelled = true;
                target = qt::Control(dialog, kControlCancel);
            }
            okWasEnabled = face.okEnabled;
            if (target != nullptr)
                QMetaObject::invokeMethod(target, [target] { Click(target); }, Qt::QueuedConnection);
        };
    }
    runner.RunModal(events);
    return 0;
}

// The busy window lives as long as the program that asked for it, shown for
// each certificate read and withdrawn after it.
int Busy(WireReader*& wireReader, text::Language language) {
    auto* busy = new QLabel(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    const QPixmap picture = QPixmap::fromImage(qt::BusyArt(language));
    busy->setPixmap(picture);
    busy->setFixedSize(picture.size());
    busy->setWindowTitle(QString::fromStdString(text::Localized(text::kBusyLine1, language)));
    wireReader = new WireReader([busy](char type, const std::string&) {
        switch (type) {
        case wire::kShow:
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect s = screen->geometry();
                busy->move(s.x() + s.width() / 2 - busy->width() / 2, s.y() + s.height() / 2 - busy->height() / 2);
            }
            busy->show();
            busy->raise();
            break;
        case wire::kWithdraw: busy->hide(); break;
        case wire::kEnd: std::_Exit(0);
        default: break;
        }
    });
    wireReader->Start();
    SendRecord(wire::kReady);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--wire") != 0 || ::fcntl(kWire, F_GETFD) < 0) {
        std::fprintf(stderr, "zolav-dialog: started by the zolav libraries only, with their socket\n");
        return 2;
    }
    ::fcntl(kWire, F_SETFD, FD_CLOEXEC);
    qInstallMessageHandler(QuietMessages);
    WireReader* wireReader = nullptr;
    // The hello says which window, in which language, and its first face.
    // It is read before Qt starts, so that a window already given up is
    // never shown at all.
    std::string hello;
    {
        wire::RecordReader& reader = gRecords;
        for (;;) {
            if (auto r = reader.Next()) {
                if (r->first != wire::kHello) return 2;
                hello = r->second;
                break;
            }
            char buffer[512];
            const ssize_t n = ::recv(kWire, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            reader.Feed(buffer, static_cast<std::size_t>(n));
        }
    }
    if (hello.size() < 3 || static_cast<std::uint8_t>(hello[0]) != wire::kVersion) {
        std::fprintf(stderr, "zolav-dialog: the library speaks another version of the wire\n");
        return 2;
    }
    const text::Language language = hello[2] == 'k' ? text::Language::Korean : text::Language::English;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int status = hello[1] == wire::kBusyWindow ? Busy(wireReader, language)
                                                     : Fingerprint(wireReader, hello.substr(3), language);
    delete wireReader;
    return status;
}
