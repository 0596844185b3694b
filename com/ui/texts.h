// The dialog's own texts, UTF-8. Views convert them (UTF-16 for the Win32
// wide functions) and never change them, except that the Linux views speak
// the user's language: the Korean texts under a Korean locale, otherwise
// English texts of the same meaning (Localized).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/prompts.h"

namespace zolav::ui::text {

inline constexpr char kStart[] = "지문인증을 시작해 주세요.";
inline constexpr char kRetryFormat[] = "지문인증에 실패하였습니다. %d회 시도";
inline constexpr char kRetrySecond[] = "등록한 손가락으로 다시 스캔해주세요.";
// The scan prompts are the token's (protocol/prompts.h).

inline constexpr char kSucceeded[] = "지문인증 성공";
inline constexpr char kCancelled[] = "지문인증을 취소했습니다";
inline constexpr char kNoToken[] = "연결된 보안토큰이 없습니다.";
inline constexpr char kNoFingerprint[] = "등록된 지문이 없습니다.";
inline constexpr char kTimedOut[] = "지문인증 타임 아웃";
inline constexpr char kFailed[] = "지문인증 실패";

// Captions of the template's buttons (the skinned ones show them in their art).
inline constexpr char kOk[] = "확인";
inline constexpr char kCancel[] = "지문인증 취소";
inline constexpr char kOther[] = "다른기능";

// The fingerprint window's title, and the busy window's two lines (drawn in its art).
inline constexpr char kTitle[] = "지문인증";
inline constexpr char kBusyLine1[] = "바이오 보안토큰을 검색하고 있습니다.";
inline constexpr char kBusyLine2[] = "잠시만 기다려 주십시요.";

enum class Language { Korean, English };

// The language of the user's messages, as the C library would choose it:
// LC_ALL, else LC_MESSAGES, else LANG; Korean for a "ko" locale.
inline Language UserLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        return std::strncmp(value, "ko", 2) == 0 ? Language::Korean : Language::English;
    }
    return Language::English;
}

// The English text of the same meaning as a Korean one, or the text itself
// when it is not one of ours.
inline std::string English(const std::string& korean) {
    static const struct {
        const char* korean;
        const char* english;
    } kTable[] = {
        {kStart, "Press OK to start the fingerprint check."},
        {kRetrySecond, "Scan again with an enrolled finger."},
        {kSucceeded, "Fingerprint recognised"},
        {kCancelled, "Fingerprint check cancelled"},
        {kNoToken, "No security token is connected."},
        {kNoFingerprint, "No fingerprint is enrolled."},
        {kTimedOut, "The fingerprint scan timed out"},
        {kFailed, "Fingerprint check failed"},
        {kOk, "OK"},
        {kCancel, "Cancel"},
        {kOther, "Other"},
        {kTitle, "Fingerprint check"},
        {kBusyLine1, "Looking for the bio security token."},
        {kBusyLine2, "Please wait a moment."},
        {protocol::kPromptTiming, "Taking one to two seconds,"},
        {protocol::kPromptTimingScan, "swipe your finger."},
        {protocol::kPromptSlowly, "Swipe your finger more slowly."},
        {protocol::kPromptToTheTip, "Swipe down to the tip of your finger."},
        {protocol::kPromptPoorPrint, "The print could not be read well."},
        {protocol::kPromptAgain, "Please scan your finger again."},
    };
    for (const auto& entry : kTable)
        if (korean == entry.korean) return entry.english;
    // "지문인증에 실패하였습니다. %d회 시도", with its number.
    static const std::string retryHead = "지문인증에 실패하였습니다. ", retryTail = "회 시도";
    if (korean.size() > retryHead.size() + retryTail.size() && korean.compare(0, retryHead.size(), retryHead) == 0 &&
        korean.compare(korean.size() - retryTail.size(), retryTail.size(), retryTail) == 0) {
        const std::string number =
            korean.substr(retryHead.size(), korean.size() - retryHead.size() - retryTail.size());
        if (number.find_first_not_of("0123456789") == std::string::npos)
            return "Fingerprint not recognised: attempt " + number;
    }
    return korean;
}

inline std::string Localized(const std::string& korean, Language language) {
    return language == Language::Korean ? korean : English(korean);
}

}  // namespace zolav::ui::text
