/*
 * Runs the dialog on a terminal from one poll loop. RunModal hands a TerminalView to OnInitDialog,
 * then turns wake-pipe bytes into OnWake and typed lines into OnCancelClicked or OnKeyDown until
 * the view has been told to End. The view remembers the last lines and hints it printed, so a
 * repeated face adds no output. If waiting fails, the run is asked to close and is woken on a
 * timer until it ends.
 */
#include "ui/terminal/terminal_view.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ui/texts.h"

namespace zolav::ui {
namespace {

// A write may take only part of the text, so the loop goes on from where it stopped. An
// interrupted write is retried; any other failure drops the rest without telling the caller.
void WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

class TerminalView final : public DialogView {
public:
    TerminalView(int wakeWrite, int output, bool interactive, text::Language language)
        : wakeWrite_(wakeWrite), output_(output), interactive_(interactive), language_(language) {}

    void Wake() override {
        const char byte = 1;
        // A full pipe already holds a wake.
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    }

    void Show(const DialogFace& face) override {
        std::string out;
        // A change in either line prints both again.
        if (face.line1 != line1_ || face.line2 != line2_) {
            if (!face.line1.empty()) out += text::Localized(face.line1, language_) + "\n";
            if (!face.line2.empty()) out += text::Localized(face.line2, language_) + "\n";
            line1_ = face.line1;
            line2_ = face.line2;
        }
        if (interactive_) {
            // The cancel hint is held back while OK is enabled. Both hint flags only ever turn on,
            // so each hint appears at most once per view.
            const bool cancel = face.cancelVisible && face.cancelEnabled && !face.okEnabled;
            if (cancel && !cancelHinted_) out += "[" + text::Localized(text::kCancel, language_) + ": c, Enter]\n";
            if (face.okEnabled && !okHinted_) out += "[" + text::Localized(text::kOk, language_) + ": Enter]\n";
            cancelHinted_ = cancelHinted_ || cancel;
            okHinted_ = okHinted_ || face.okEnabled;
        }
        if (!out.empty()) WriteAll(output_, out);
    }

    void End() override { ended_ = true; }
    bool ended() const { return ended_; }

private:
    int wakeWrite_;
    int output_;
    bool interactive_;
    text::Language language_;
    std::string line1_, line2_;
    bool cancelHinted_ = false, okHinted_ = false;
    bool ended_ = false;
};

}  // namespace

bool TerminalRunner::RunModal(DialogEvents& events) {
    int wake[2];
    // Non-blocking ends lets the drain loop below stop at an empty pipe. This is the only path
    // that returns false, and events has not been called yet.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    bool interactive = ::isatty(input_) == 1;
    TerminalView view(wake[1], output_, interactive, language_.value_or(text::UserLanguage()));
    events.OnInitDialog(view);

    std::string typed;
    while (!view.ended()) {
        if (!interactive && events.Face().okEnabled) {
            events.OnOkClicked();  // nobody to ask
            continue;
        }
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {input_, POLLIN, 0}};
        // A count of 1 leaves the input out once it is not interactive, so a hung-up terminal
        // cannot keep waking the loop.
        if (::poll(fds, interactive ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // cannot wait: treat like a close request below
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Drain before OnWake: a Wake that comes during OnWake then leaves its byte for the
            // next pass.
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
            events.OnWake();
        }
        if (interactive && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[256];
            const ssize_t n = ::read(input_, buffer, sizeof buffer);
            if (n <= 0) {
                interactive = false;  // the terminal went away
                continue;
            }
            typed.append(buffer, static_cast<std::size_t>(n));
            // One read may bring several lines or half of one; the unfinished rest stays in typed.
            for (auto eol = typed.find('\n'); eol != std::string::npos; eol = typed.find('\n')) {
                const std::string line = typed.substr(0, eol);
                typed.erase(0, eol + 1);
                if (line == "c" || line == "C")
                    events.OnCancelClicked();
                else if (line.empty())
                    events.OnKeyDown(Key::Enter);
            }
        }
    }
    // poll failed: stop the run like the system's close and wait for it.
    if (!view.ended()) {
        events.OnCloseRequest();
        while (!view.ended()) {
            ::usleep(10000);
            events.OnWake();
        }
    }
    ::close(wake[0]);
    ::close(wake[1]);
    return true;
}

}  // namespace zolav::ui
