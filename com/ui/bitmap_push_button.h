// CBitmapPushButton: a push button drawn from a strip of three frames
// (disabled, normal, pressed), with its own mouse tracking and the check-box
// and radio behaviour of the standard button styles. The state machine is
// here; a view forwards its window's messages and draws what DrawFace lays
// out.
#pragma once

#include <cstdint>

namespace zolav::ui {

// The standard button states.
inline constexpr std::uint32_t kStateChecked = 1;
inline constexpr std::uint32_t kStateIndeterminate = 2;
inline constexpr std::uint32_t kStatePushed = 4;

// Button types (the low 16 bits of the window style).
inline constexpr std::uint32_t kTypePushButton = 0;
inline constexpr std::uint32_t kTypeDefPushButton = 1;
inline constexpr std::uint32_t kTypeCheckBox = 2;
inline constexpr std::uint32_t kTypeAutoCheckBox = 3;
inline constexpr std::uint32_t kTypeRadioButton = 4;
inline constexpr std::uint32_t kType3State = 5;
inline constexpr std::uint32_t kTypeAuto3State = 6;
inline constexpr std::uint32_t kTypeAutoRadioButton = 9;

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};

// The window a button lives in, as the state machine needs it.
class ButtonWindow {
public:
    virtual bool AnyCapture() const = 0;   // some window holds the mouse capture
    virtual bool HasCapture() const = 0;   // this button's window holds it
    virtual void Capture() = 0;
    virtual void ReleaseCapture() = 0;
    virtual void TakeFocus() = 0;
    virtual void PostClicked() = 0;        // the clicked command to the parent, posted
    virtual void Redraw() = 0;
    virtual void Resize(int width, int height) = 0;  // keeps the position
    virtual bool IsEnabled() const = 0;
    virtual std::uint32_t Style() const = 0;

protected:
    ~ButtonWindow() = default;
};

struct FaceState {
    bool checked = false;
    bool indeterminate = false;
    bool pushed = false;
    bool enabled = true;
};

// What DrawFace draws: an edge around `image`, then frame `frame` of the
// strip with its top-left corner at the image's, drawn transparently.
struct FaceLayout {
    bool draw = false;
    Rect image;
    bool sunkenEdge = false;  // else a raised inner edge
    int frame = 0;
};

class CBitmapPushButton {
public:
    explicit CBitmapPushButton(ButtonWindow& window) : window_(window) {}

    // The strip is stripWidth pixels wide; it yields stripWidth / frameWidth
    // images. Returns the ready flag.
    bool SetBitmap(int stripWidth, int frameWidth, int frameHeight, bool shiftWhenPressed);

    // Until ready, every message goes to the default button behaviour: the
    // handlers return false then.
    bool Ready() const { return ready_; }

    bool OnLButtonDown();
    bool OnMouseMove(bool inside);
    bool OnLButtonUp(bool inside);
    bool OnLButtonDblClk() { return ready_; }
    void Click();
    int SetCheck(int check);
    int SetState(int state);
    int GetCheck() const { return static_cast<int>(state_ & (kStateChecked | kStateIndeterminate)); }
    int GetState() const { return static_cast<int>(state_); }

    FaceState CurrentState() const;
    FaceLayout DrawFace(Rect rect, FaceState state);

    int tracking() const { return tracking_; }
    int frameIndex() const { return frame_; }
    int imageCount() const { return images_; }
    int frameWidth() const { return frameWidth_; }
    int frameHeight() const { return frameHeight_; }
    bool mouseDown() const { return mouseDown_; }

private:
    void SetFlag(std::uint32_t flag, bool on);
    void EndPress();

    ButtonWindow& window_;
    int tracking_ = 0;
    std::uint32_t state_ = 0;
    int images_ = 0;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    int frame_ = 0;
    bool mouseDown_ = false;
    bool ready_ = false;
    bool shift_ = true;
};

}  // namespace zolav::ui
