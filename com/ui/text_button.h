// CTextButton: a label that paints one line of text centred in its own
// colours and font over a solid background. SetText may come from another
// thread while the owning thread paints.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zolav::ui {

struct FontDesc {
    std::string face;
    int height = 0;
    int weight = 0;
    int charset = 0;
    bool operator==(const FontDesc&) const = default;
};

inline const FontDesc kFallbackFont{"Arial", 14, 900, 0};
inline const FontDesc kDialogLineFont{"Arial", 20, 900, 0};

class CTextButton {
public:
    // What one paint draws.
    struct Paint {
        std::uint32_t textColor;
        std::uint32_t backColor;
        std::string text;  // UTF-8; empty paints only the background
        FontDesc font;
    };

    // `repaint` asks the owning window to repaint with its background erased.
    explicit CTextButton(std::function<void()> repaint = {}) : repaint_(std::move(repaint)) {}

    bool SetColorsAndText(std::uint32_t highlightText, std::uint32_t highlightBack, std::uint32_t normalText,
                          std::uint32_t normalBack, std::string text, const FontDesc* font);
    void SetText(std::string text);
    // Nothing while not ready (the paint handler then only validates).
    std::optional<Paint> Draw() const;
    bool Ready() const;

private:
    std::function<void()> repaint_;
    mutable std::mutex lock_;
    bool ready_ = false;
    FontDesc font_;
    std::string text_;
    bool highlight_ = false;
    std::uint32_t highlightText_ = 0, highlightBack_ = 0, normalText_ = 0, normalBack_ = 0;
};

}  // namespace zolav::ui
