// On Linux the fingerprint dialog is a window of zolav-dialog, a program of
// ours beside ZOLAV_com, driven over a socket (ui/dialog_wire.h): the run
// stays here, on the caller's thread, and the program only shows its faces.
// So a host (a browser, a mail program, an agent) never gets a toolkit, a
// main loop of ours or a window thread. Without a display, or when the
// program cannot start, the dialog is the terminal's.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "posix_host.h"
#include "ui/dialog_process.h"
#include "ui/platform_runner.h"
#include "ui/process_runner.h"
#include "ui/terminal/terminal_view.h"
#include "ui/texts.h"

namespace zolav::ui {
namespace {

// How long the program may take to show its window before its display is
// taken for one that does not answer.
constexpr auto kStartPatience = std::chrono::seconds(30);
// How long it may take to close it.
constexpr auto kEndPatience = std::chrono::seconds(3);

class RemoteView final : public DialogView {
public:
    RemoteView(int wakeWrite, DialogProcess& process, text::Language language)
        : wakeWrite_(wakeWrite), process_(process), language_(language) {}

    void Wake() override {
        const char byte = 1;
        // A full pipe already holds a wake.
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    }
    void Show(const DialogFace& face) override {
        // A program that is gone is noticed by the loop, at the end of its stream.
        if (process_.running()) process_.Send(wire::Record(wire::kFace, wire::FacePayload(Localize(face))));
    }
    void End() override { ended_ = true; }
    bool ended() const { return ended_; }

    DialogFace Localize(DialogFace face) const {
        face.line1 = text::Localized(face.line1, language_);
        face.line2 = text::Localized(face.line2, language_);
        return face;
    }

private:
    int wakeWrite_;
    DialogProcess& process_;
    text::Language language_;
    bool ended_ = false;
};

// Waits for the program's first record; true when it is "ready".
bool AwaitReady(DialogProcess& process, wire::RecordReader& reader) {
    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    for (;;) {
        if (auto record = reader.Next()) return record->first == wire::kReady;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{process.fd(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) {
            const bool open = process.Receive(reader);
            if (auto record = reader.Next()) return record->first == wire::kReady;
            if (!open) return false;
        }
    }
}

void Dispatch(DialogEvents& events, const std::pair<char, std::string>& record) {
    switch (record.first) {
    case wire::kOk: events.OnOkClicked(); break;
    case wire::kCancel: events.OnCancelClicked(); break;
    case wire::kOther: events.OnOtherClicked(); break;
    case wire::kKey:
        if (!record.second.empty()) events.OnKeyDown(record.second[0] == 1 ? Key::Enter : Key::Escape);
        break;
    case wire::kClose: events.OnCloseRequest(); break;
    default: break;  // a later version's record: not ours to act on
    }
}

class HostRunner final : public ModalRunner {
public:
    bool RunModal(DialogEvents& events) override {
        return (host::HasDisplay() && RunInDialogProgram(DialogProgram(reinterpret_cast<void*>(&PlatformRunner)), events)) ||
               terminal_.RunModal(events);
    }

private:
    TerminalRunner terminal_;
};

}  // namespace

bool RunInDialogProgram(const std::string& program, DialogEvents& events) {
    DialogProcess process;
    if (!process.Start(program)) return false;
    const text::Language language = text::UserLanguage();
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    RemoteView view(wake[1], process, language);
    std::string hello;
    hello += static_cast<char>(wire::kVersion);
    hello += wire::kFingerprintWindow;
    hello += wire::LanguageCode(language);
    wire::RecordReader reader;
    if (!process.Send(wire::Record(wire::kHello, hello + wire::FacePayload(view.Localize(events.Face())))) ||
        !AwaitReady(process, reader)) {
        // No window came up (no display after all, a broken program): the
        // run has not started, and another view may show it.
        process.Finish(std::chrono::milliseconds(0));
        ::close(wake[0]);
        ::close(wake[1]);
        return false;
    }

    events.OnInitDialog(view);
    bool alive = true;
    while (!view.ended()) {
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {process.fd(), POLLIN, 0}};
        if (::poll(fds, alive ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            // Cannot wait: stop the run like the system's close, then look
            // in on it until it ends.
            if (alive) events.OnCloseRequest();
            alive = false;
            ::usleep(10000);
            events.OnWake();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
            events.OnWake();
        }
        if (alive && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            alive = process.Receive(reader);
            while (auto record = reader.Next()) Dispatch(events, *record);
            // The program crashed or was killed: like the window's close,
            // the run stops and ends cancelled, and no person is waited for.
            if (!alive) events.OnCloseRequest();
        }
    }
    if (alive) process.Send(wire::Record(wire::kEnd), std::chrono::milliseconds(200));
    process.Finish(kEndPatience);
    ::close(wake[0]);
    ::close(wake[1]);
    return true;
}

ModalRunner& PlatformRunner() {
    static HostRunner runner;
    return runner;
}

}  // namespace zolav::ui
