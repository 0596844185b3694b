/*
 * Holds a label's text, colours and font under one mutex and hands the painter a copied snapshot,
 * which exists once the colours have been set.
 */
#include "ui/text_button.h"

namespace zolav::ui {

bool CTextButton::SetColorsAndText(std::uint32_t highlightText, std::uint32_t highlightBack, std::uint32_t normalText,
                                   std::uint32_t normalBack, std::string text, const FontDesc* font) {
    std::lock_guard<std::mutex> hold(lock_);
    highlightText_ = highlightText;
    highlightBack_ = highlightBack;
    normalText_ = normalText;
    normalBack_ = normalBack;
    text_ = std::move(text);
    // A view that cannot make the described font uses the fallback itself.
    font_ = font != nullptr && !font->face.empty() ? *font : kFallbackFont;
    ready_ = true;
    return true;
}

void CTextButton::SetText(std::string text) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        text_ = std::move(text);
    }
    // Called after the lock is released, so a callback that paints at once and calls Draw on this
    // thread does not block on the non-recursive mutex.
    if (repaint_) repaint_();
}

std::optional<CTextButton::Paint> CTextButton::Draw() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!ready_) return std::nullopt;
    // The strings are copied while locked, so painting needs no lock.
    return Paint{highlight_ ? highlightText_ : normalText_, highlight_ ? highlightBack_ : normalBack_, text_, font_};
}

bool CTextButton::Ready() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ready_;
}

}  // namespace zolav::ui
