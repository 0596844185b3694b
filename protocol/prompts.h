// The scan prompts of the token's status answers, UTF-8: each is a first and
// a second line. The fingerprint dialog shows the lines apart; a status
// window shows them joined.
#pragma once

#include <cstdint>
#include <string>

namespace zolav::protocol {

inline constexpr char kPromptTiming[] = "1초에서 2초사이에";
inline constexpr char kPromptTimingScan[] = "손가락을 스캔해주세요.";
inline constexpr char kPromptSlowly[] = "손가락을 천천히 스캔해주세요.";
inline constexpr char kPromptToTheTip[] = "손가락의 끝까지 스캔해주세요.";
inline constexpr char kPromptPoorPrint[] = "지문 상태가 좋지 않습니다.";
inline constexpr char kPromptAgain[] = "지문을 다시 인증해주세요.";

// The joined prompt of status 18 to 21, as a status window shows it;
// nullptr for any other status.
inline const char* ScanPromptText(std::uint8_t status) {
    static const std::string joined[] = {
        std::string(kPromptTiming) + " " + kPromptTimingScan,
        std::string(kPromptSlowly) + "\r\n" + kPromptAgain,
        std::string(kPromptToTheTip) + "\r\n" + kPromptAgain,
        std::string(kPromptPoorPrint) + " \r\n" + kPromptAgain,
    };
    if (status < 18 || status > 21) return nullptr;
    return joined[status - 18].c_str();
}

}  // namespace zolav::protocol
