// The dialog's own texts, UTF-8. Views convert them (UTF-16 for the Win32
// wide functions) and never change them.
#pragma once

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

}  // namespace zolav::ui::text
