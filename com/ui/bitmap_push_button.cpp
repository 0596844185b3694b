/*
 * Turns mouse messages into button state and lays out the face to paint. A press takes focus and
 * capture and starts tracking, moves switch the pushed flag as the pointer leaves or re-enters,
 * and a release inside clicks before the press ends. State changes go through SetFlag, which asks
 * the window to redraw. Until SetBitmap has accepted a frame size, the mouse handlers return false
 * and DrawFace lays out nothing.
 */
#include "ui/bitmap_push_button.h"

namespace zolav::ui {

bool CBitmapPushButton::SetBitmap(int stripWidth, int frameWidth, int frameHeight, bool shiftWhenPressed) {
    shift_ = shiftWhenPressed;
    frame_ = 0;
    mouseDown_ = false;
    // An image list of frames that size can be made only for a real size.
    if (frameWidth > 0 && frameHeight > 0) {
        // Whole frames only: a strip of 200 with frames of 64 counts 3. An empty strip counts 0,
        // which still leaves the button ready but gives DrawFace nothing to draw.
        images_ = stripWidth > 0 ? stripWidth / frameWidth : 0;
        frameWidth_ = frameWidth;
        frameHeight_ = frameHeight;
        ready_ = true;
    } else {
        ready_ = false;
    }
    window_.Resize(frameWidth, frameHeight);
    return ready_;
}

void CBitmapPushButton::SetFlag(std::uint32_t flag, bool on) {
    const std::uint32_t next = on ? (state_ | flag) : (state_ & ~flag);
    // Repeated moves on the same side of the edge end here, without a redraw.
    if (next == state_) return;
    state_ = next;
    window_.Redraw();
}

bool CBitmapPushButton::OnLButtonDown() {
    mouseDown_ = true;
    if (!ready_) return false;
    // While some window holds the capture no press starts: the message counts as handled, but
    // tracking_ stays as it was.
    if (!window_.AnyCapture()) {
        window_.TakeFocus();
        window_.Capture();
        tracking_ = 1;
        SetFlag(kStatePushed, true);
        window_.Redraw();
    }
    return true;
}

bool CBitmapPushButton::OnMouseMove(bool inside) {
    if (!ready_) return false;
    if (tracking_) SetFlag(kStatePushed, inside);
    return true;
}

bool CBitmapPushButton::OnLButtonUp(bool inside) {
    mouseDown_ = false;
    if (!ready_) return false;
    if (tracking_) {
        if (inside) Click();
        EndPress();
    }
    return true;
}

// Also reached from SetCheck and SetState, so setting either mid-press drops the tracking and the
// later release no longer clicks.
void CBitmapPushButton::EndPress() {
    SetFlag(kStatePushed, false);
    tracking_ = 0;
    if (window_.HasCapture()) {
        window_.ReleaseCapture();
        window_.Redraw();
    }
}

void CBitmapPushButton::Click() {
    const std::uint32_t type = window_.Style() & 0xFFFF;
    const bool threeState = type == kType3State || type == kTypeAuto3State;
    switch (type) {
    case kTypeCheckBox:
    case kTypeAutoCheckBox:
    case kType3State:
    case kTypeAuto3State:
        // Three-state clicks take GetCheck from 0 to 1, then 3, then back to 0; two-state ones
        // alternate between 0 and 1.
        if (threeState && (state_ & kStateIndeterminate)) {
            SetFlag(kStateIndeterminate, false);
            SetFlag(kStateChecked, false);
        } else if (!(state_ & kStateChecked)) {
            SetFlag(kStateChecked, true);
        } else if (threeState) {
            // The checked flag stays: get check then reads 3.
            SetFlag(kStateIndeterminate, true);
        } else {
            SetFlag(kStateChecked, false);
        }
        break;
    case kTypeAutoRadioButton:
        if (!(state_ & kStateChecked)) SetFlag(kStateChecked, true);
        break;
    default:
        break;
    }
    window_.TakeFocus();
    window_.PostClicked();
}

int CBitmapPushButton::SetCheck(int check) {
    EndPress();
    SetFlag(kStateChecked, check != 0);
    return 0;
}

int CBitmapPushButton::SetState(int /*state*/) {
    // The pushed look belongs to the button's own tracking only.
    EndPress();
    return 0;
}

FaceState CBitmapPushButton::CurrentState() const {
    FaceState s;
    s.checked = (state_ & kStateChecked) != 0;
    s.indeterminate = (state_ & kStateIndeterminate) != 0;
    s.pushed = (state_ & kStatePushed) != 0;
    s.enabled = window_.IsEnabled();
    return s;
}

FaceLayout CBitmapPushButton::DrawFace(Rect rect, FaceState state) {
    FaceLayout face;
    if (!ready_ || images_ != 3) return face;
    const int s = shift_ && mouseDown_ ? 1 : 0;
    const int cx = (rect.left + rect.right) / 2;
    const int cy = (rect.top + rect.bottom) / 2;
    // A 60 x 20 frame in a 100 x 40 rect at the origin gives 20, 10, 80, 30; shifted, 21, 11, 79,
    // 29.
    face.image = {cx - frameWidth_ / 2 + s, cy - frameHeight_ / 2 + s, cx + frameWidth_ / 2 - s,
                  cy + frameHeight_ / 2 - s};
    face.sunkenEdge = state.pushed;
    if (!state.enabled)
        frame_ = 0;
    else if (!state.checked && !state.indeterminate && !state.pushed)
        frame_ = 1;
    else
        frame_ = 2;
    face.frame = frame_;
    face.draw = true;
    return face;
}

}  // namespace zolav::ui
