// The terminal view: the texts on the output, cancel and OK from a person
// at a terminal (a pseudo-terminal here), OK at once without one.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
    TerminalRunner runner(slave, output[1], text::Language::Korean);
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

// Without a terminal nobody could answer; the texts are in the user's language.
TEST(TerminalView, WithoutATerminalOkIsGivenAtOnceInTheUsersLanguage) {
    const struct {
        const char* locale;
        const char* noFingerprint;
        const char* ok;
    } cases[] = {
        {"ko_KR.UTF-8", text::kNoFingerprint, text::kOk},
        {"en_US.UTF-8", "No fingerprint is enrolled.", "OK"},
        {"C", "No fingerprint is enrolled.", "OK"},
    };
    const char* saved = std::getenv("LC_ALL");
    const std::string before = saved != nullptr ? saved : "";
    for (const auto& c : cases) {
        ::setenv("LC_ALL", c.locale, 1);
        int input[2], output[2];
        ASSERT_EQ(::pipe(input), 0);
        ASSERT_EQ(::pipe(output), 0);
        ScriptedExchange exchange({{0, 131, TextAnswer("FPAE_ER_EMPTY")}}, nullptr);
        CFPEnrollDlg dialog(exchange, kFast);
        TerminalRunner runner(input[0], output[1]);
        ASSERT_TRUE(dialog.DoModal(runner));
        ::close(output[1]);
        const std::string text = ReadAll(output[0]);
        EXPECT_NE(text.find(c.noFingerprint), std::string::npos) << c.locale << ": " << text;
        EXPECT_EQ(text.find(std::string("[") + c.ok), std::string::npos) << text;  // nobody to ask
        EXPECT_EQ(dialog.resultCode(), 131);
        for (int fd : {input[0], input[1], output[0]}) ::close(fd);
    }
    if (saved != nullptr) ::setenv("LC_ALL", before.c_str(), 1);
    else ::unsetenv("LC_ALL");
}

// The locale settings in the C library's order, and every text of the run
// with an English counterpart (the retry line keeps its number).
TEST(Texts, TheUsersLanguageAndTheEnglishTexts) {
    const struct {
        const char *all, *messages, *lang;
        text::Language expected;
    } locales[] = {
        {nullptr, nullptr, nullptr, text::Language::English},
        {nullptr, nullptr, "ko_KR.UTF-8", text::Language::Korean},
        {nullptr, "en_GB.UTF-8", "ko_KR.UTF-8", text::Language::English},
        {"ko_KR.UTF-8", "en_GB.UTF-8", "en_GB.UTF-8", text::Language::Korean},
        {"", "ko_KR", "", text::Language::Korean},
    };
    for (const auto& l : locales) {
        int i = 0;
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = i == 0 ? l.all : i == 1 ? l.messages : l.lang;
            ++i;
            if (value != nullptr) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        EXPECT_EQ(text::UserLanguage(), l.expected) << (l.lang ? l.lang : "-");
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);

    for (const char* korean : {text::kStart, text::kRetrySecond, text::kSucceeded, text::kCancelled, text::kNoToken,
                               text::kNoFingerprint, text::kTimedOut, text::kFailed, text::kOk, text::kCancel,
                               text::kTitle, text::kBusyLine1, text::kBusyLine2, zolav::protocol::kPromptTiming,
                               zolav::protocol::kPromptTimingScan, zolav::protocol::kPromptSlowly,
                               zolav::protocol::kPromptToTheTip, zolav::protocol::kPromptPoorPrint,
                               zolav::protocol::kPromptAgain}) {
        const std::string english = text::English(korean);
        EXPECT_NE(english, korean);
        EXPECT_TRUE(std::all_of(english.begin(), english.end(), [](char c) { return c > 0 && c < 127; })) << english;
        EXPECT_EQ(text::Localized(korean, text::Language::Korean), korean);
    }
    char retry[128];
    std::snprintf(retry, sizeof retry, text::kRetryFormat, 3);
    EXPECT_EQ(text::English(retry), "Fingerprint not recognised: attempt 3");
    EXPECT_EQ(text::English("지문인증에 실패하였습니다. x회 시도"), "지문인증에 실패하였습니다. x회 시도");
    EXPECT_EQ(text::English("not ours"), "not ours");
}

}  // namespace
