// The terminal view: the texts on the output, cancel and OK from a person
// at a terminal (a pseudo-terminal here), OK at once without one.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "headless_runner.h"
#include "ui/fp_enroll_dlg.h"
#include "ui/terminal/terminal_view.h"
#include "ui/texts.h"

namespace {

using namespace zolav::ui;
using namespace zolav::ui::testing;
using Step = ScriptedExchange::Step;

const DialogTiming kFast{std::chrono::milliseconds(5), std::chrono::milliseconds(1)};

std::string ReadAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(TerminalView, APersonCancelsAndConfirmsWithEnter) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    ScriptedExchange exchange({{0, 0, EventAnswer(17)}, {1, 133, TextAnswer("FPAE_ER_BREAK"), true}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    std::string seen;  // what the person has read so far
    std::thread person([&] {
        ASSERT_EQ(::write(master, "\n", 1), 1);  // Enter during the run does nothing
        ASSERT_EQ(::write(master, "c\n", 2), 2);  // the cancel button
        // OK once the terminal offers it, as a person reads it there.
        const std::string okHint = std::string("[") + text::kOk + ": Enter]";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.find(okHint) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{output[0], POLLIN, 0};
            char buffer[4096];
            if (::poll(&fd, 1, 100) > 0) {
                const ssize_t n = ::read(output[0], buffer, sizeof buffer);
                if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ASSERT_EQ(::write(master, "\n", 1), 1);  // OK
    });
    TerminalRunner runner(slave, output[1]);
    ASSERT_TRUE(dialog.DoModal(runner));
    person.join();
    ::close(output[1]);
    const std::string text = seen + ReadAll(output[0]);
    EXPECT_NE(text.find(text::kStart), std::string::npos) << text;
    EXPECT_NE(text.find(text::kCancelled), std::string::npos) << text;
    EXPECT_NE(text.find(text::kCancel), std::string::npos) << text;  // how to cancel is shown
    EXPECT_EQ(dialog.resultCode(), 133);
    EXPECT_EQ(exchange.cancels(), 1);
    ::close(output[0]);
    ::close(master);
    ::close(slave);
}

TEST(TerminalView, WithoutATerminalOkIsGivenAtOnce) {
    int input[2], output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    ScriptedExchange exchange({{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, nullptr);
    CFPEnrollDlg dialog(exchange, kFast);
    TerminalRunner runner(input[0], output[1]);
    ASSERT_TRUE(dialog.DoModal(runner));
    ::close(output[1]);
    const std::string text = ReadAll(output[0]);
    EXPECT_NE(text.find(text::kNoFingerprint), std::string::npos) << text;
    EXPECT_EQ(text.find(text::kOk), std::string::npos) << text;  // nobody to ask
    EXPECT_EQ(dialog.resultCode(), 131);
    for (int fd : {input[0], input[1], output[0]}) ::close(fd);
}

}  // namespace
