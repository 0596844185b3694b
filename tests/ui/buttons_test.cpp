// The skinned controls' state machines: frames by state, mouse tracking,
// the click by button type, the face geometry, and the text line.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ui/bitmap_push_button.h"
#include "ui/text_button.h"

namespace {

using namespace zolav::ui;

// Stands in for the real window: calls that change something are recorded in public fields, and a
// test sets enabled, style and otherCapture to choose what the button sees.
class FakeWindow final : public ButtonWindow {
public:
    // True for a capture held by this window or elsewhere, while HasCapture answers only for this
    // window. Setting otherCapture alone makes the two differ.
    bool AnyCapture() const override { return captured || otherCapture; }
    bool HasCapture() const override { return captured; }
    void Capture() override { captured = true; }
    void ReleaseCapture() override { captured = false; }
    void TakeFocus() override { focused = true; }
    void PostClicked() override { ++clicks; }
    void Redraw() override { ++redraws; }
    void Resize(int w, int h) override { width = w, height = h; }
    bool IsEnabled() const override { return enabled; }
    std::uint32_t Style() const override { return style; }

    bool captured = false, otherCapture = false, focused = false, enabled = true;
    int clicks = 0, redraws = 0, width = 0, height = 0;
    std::uint32_t style = 0x50010000 | kTypePushButton;  // visible child tab stop
};

// The window is declared before the button because members are built in declaration order and the
// button's initializer takes the window.
struct Button {
    FakeWindow window;
    CBitmapPushButton button{window};
    // The strip is 213 wide and one frame is 71, so it holds 213 / 71 = 3 frames.
    Button() { button.SetBitmap(213, 71, 30, false); }
    int Frame() { return button.DrawFace({0, 0, 71, 30}, button.CurrentState()).frame; }
};

TEST(BitmapButton, ReadyWithThreeFramesOfTheStrip) {
    Button b;
    EXPECT_TRUE(b.button.Ready());
    EXPECT_EQ(b.button.imageCount(), 3);
    EXPECT_EQ(b.window.width, 71);
    EXPECT_EQ(b.window.height, 30);
    EXPECT_TRUE(b.button.DrawFace({0, 0, 71, 30}, {}).draw);

    FakeWindow w;
    CBitmapPushButton two(w);
    // 142 / 71 = 2 images: loading succeeds, yet DrawFace declines to draw.
    EXPECT_TRUE(two.SetBitmap(142, 71, 30, false));  // ready, but only two images
    EXPECT_FALSE(two.DrawFace({0, 0, 71, 30}, {}).draw);
    CBitmapPushButton none(w);
    EXPECT_FALSE(none.SetBitmap(213, 0, 30, false));
    // The false result leaves the message to default handling, but the press is still remembered
    // in mouseDown.
    EXPECT_FALSE(none.OnLButtonDown());  // not ready: the default behaviour
    EXPECT_TRUE(none.mouseDown());
}

// Frames while the mouse goes down, off, back and up.
TEST(BitmapButton, FramesFollowThePress) {
    struct Row {
        const char* step;
        int frame;
        int clicks;
    };
    Button b;
    // Frame 0 is the disabled look; once enabled, the button shows 1 when up and 2 when pressed.
    b.window.enabled = false;
    EXPECT_EQ(b.Frame(), 0);
    b.window.enabled = true;
    // The rows are successive steps on one button, so their order matters. Moving off shows the up
    // frame without ending the press: moving back shows 2 again, and only the release over the
    // button counts a click.
    const Row rows[] = {{"idle", 1, 0}, {"down", 2, 0}, {"off", 1, 0}, {"on", 2, 0}, {"up", 1, 1}};
    for (const Row& row : rows) {
        const std::string step = row.step;
        if (step == "down") b.button.OnLButtonDown();
        if (step == "off") b.button.OnMouseMove(false);
        if (step == "on") b.button.OnMouseMove(true);
        if (step == "up") b.button.OnLButtonUp(true);
        EXPECT_EQ(b.Frame(), row.frame) << row.step;
        EXPECT_EQ(b.window.clicks, row.clicks) << row.step;
    }
    EXPECT_FALSE(b.window.captured);
    EXPECT_EQ(b.button.tracking(), 0);
}

TEST(BitmapButton, ReleaseOutsideSendsNothing) {
    Button b;
    b.button.OnLButtonDown();
    EXPECT_TRUE(b.window.captured);
    b.button.OnMouseMove(false);
    b.button.OnLButtonUp(false);
    EXPECT_EQ(b.window.clicks, 0);
    EXPECT_FALSE(b.window.captured);
    EXPECT_EQ(b.Frame(), 1);
}

// Here AnyCapture is true while HasCapture is false. The press leaves tracking at 0, so the later
// release over the button has nothing to complete.
TEST(BitmapButton, PressWhileAnotherWindowHoldsTheCaptureDoesNotTrack) {
    Button b;
    b.window.otherCapture = true;
    b.button.OnLButtonDown();
    EXPECT_EQ(b.button.tracking(), 0);
    b.button.OnLButtonUp(true);
    EXPECT_EQ(b.window.clicks, 0);
}

// The second press arrives as a double-click message instead of a button-down. It must not start
// another press that the final release would turn into a second click.
TEST(BitmapButton, DoubleClickNotifiesOnce) {
    Button b;
    // What the system sends for a double-click.
    b.button.OnLButtonDown();
    b.button.OnLButtonUp(true);
    b.button.OnLButtonDblClk();
    b.button.OnLButtonUp(true);
    EXPECT_EQ(b.window.clicks, 1);
    EXPECT_TRUE(b.window.focused);
}

// Three-state types step 0, 1, 3, 0, skipping 2. An auto radio button stays at 1 once clicked, and
// a plain one never changes its own check. The window is notified on each click even when the
// check stays the same.
TEST(BitmapButton, ClickByButtonType) {
    struct Row {
        std::uint32_t type;
        std::vector<int> checks;  // get check after each of four clicks
    };
    const Row rows[] = {
        {kTypePushButton, {0, 0, 0, 0}},      {kTypeDefPushButton, {0, 0, 0, 0}},
        {kTypeCheckBox, {1, 0, 1, 0}},        {kTypeAutoCheckBox, {1, 0, 1, 0}},
        {kType3State, {1, 3, 0, 1}},          {kTypeAuto3State, {1, 3, 0, 1}},
        {kTypeRadioButton, {0, 0, 0, 0}},     {kTypeAutoRadioButton, {1, 1, 1, 1}},
    };
    for (const Row& row : rows) {
        Button b;
        // The style changes after the button was built and given its bitmap, so the type has to be
        // read from the window later than that.
        b.window.style = 0x50010000 | row.type;
        std::vector<int> checks;
        for (int i = 0; i < 4; ++i) {
            b.button.Click();
            checks.push_back(b.button.GetCheck());
        }
        EXPECT_EQ(checks, row.checks) << "type " << row.type;
        EXPECT_EQ(b.window.clicks, 4) << "type " << row.type;
    }
}

TEST(BitmapButton, CheckedShowsThePressedFrameAndSetStateDoesNot) {
    Button b;
    b.button.SetCheck(1);
    EXPECT_EQ(b.button.GetCheck(), 1);
    EXPECT_EQ(b.Frame(), 2);
    b.button.SetCheck(0);
    EXPECT_EQ(b.Frame(), 1);
    EXPECT_EQ(b.button.SetState(1), 0);
    EXPECT_EQ(b.button.GetState(), 0);
    EXPECT_EQ(b.Frame(), 1);
    // Set state during a press ends it.
    b.button.OnLButtonDown();
    EXPECT_EQ(b.button.GetState(), static_cast<int>(kStatePushed));
    // Even with 1 as its argument, this clears the pushed state and releases the capture, so the
    // release that follows sends no click.
    b.button.SetState(1);
    EXPECT_EQ(b.button.GetState(), 0);
    EXPECT_FALSE(b.window.captured);
    b.button.OnLButtonUp(true);
    EXPECT_EQ(b.window.clicks, 0);
}

TEST(BitmapButton, FaceGeometryWithAndWithoutThePressShift) {
    struct Row {
        bool shift;
        bool down;
        Rect rect;
        Rect image;
        bool sunken;
    };
    // Rectangles read left, top, right, bottom. In the last row a 71 by 30 frame is centred in 101
    // by 40: (101 - 71) / 2 = 15 and (40 - 30) / 2 = 5 give a corner at 25, 25. The image is one
    // pixel narrower than the frame, so it ends at 95, 55. The press shift then pulls every side
    // in by one, giving 26, 26, 94, 54.
    const Row rows[] = {
        {false, false, {0, 0, 71, 30}, {0, 0, 70, 30}, false},
        {false, true, {0, 0, 71, 30}, {0, 0, 70, 30}, true},
        {true, false, {0, 0, 71, 30}, {0, 0, 70, 30}, false},
        {true, true, {0, 0, 71, 30}, {1, 1, 69, 29}, true},
        {true, true, {10, 20, 111, 60}, {26, 26, 94, 54}, true},
    };
    for (const Row& row : rows) {
        FakeWindow w;
        CBitmapPushButton button(w);
        button.SetBitmap(213, 71, 30, row.shift);
        if (row.down) button.OnLButtonDown();
        const FaceLayout face = button.DrawFace(row.rect, button.CurrentState());
        EXPECT_EQ(face.image, row.image) << row.shift << row.down;
        EXPECT_EQ(face.sunkenEdge, row.sunken) << row.shift << row.down;
    }
}

TEST(TextButton, FontColoursAndText) {
    CTextButton none;
    EXPECT_FALSE(none.Draw().has_value());  // not ready: nothing painted
    // Colours 1 and 2 form the other pair; Draw is expected to use the second. A null font selects
    // the 14-high Arial default.
    EXPECT_TRUE(none.SetColorsAndText(1, 2, 0xC06020, 0xFFFFFF, "", nullptr));
    auto paint = none.Draw();
    // ASSERT leaves the test on failure, so the lines below never dereference an empty optional.
    ASSERT_TRUE(paint.has_value());
    EXPECT_EQ(paint->font, (FontDesc{"Arial", 14, 900, 0}));
    EXPECT_EQ(paint->textColor, 0xC06020u);  // the normal pair
    EXPECT_EQ(paint->backColor, 0xFFFFFFu);
    EXPECT_EQ(paint->text, "");

    int repaints = 0;
    CTextButton line([&] { ++repaints; });
    line.SetColorsAndText(0xC06020, 0xFFFFFF, 0xC06020, 0xFFFFFF, "", &kDialogLineFont);
    EXPECT_EQ(line.Draw()->font, (FontDesc{"Arial", 20, 900, 0}));
    line.SetText("지문인증 성공");
    EXPECT_EQ(line.Draw()->text, "지문인증 성공");
    // Setting the colours and then the text adds up to a single repaint call.
    EXPECT_EQ(repaints, 1);
}

// A paint never sees a partly replaced text.
TEST(TextButton, SetTextFromAnotherThreadWhilePainting) {
    CTextButton line;
    line.SetColorsAndText(0, 0, 0, 0, "", nullptr);
    // The two texts differ in length and in bytes, so a mixture would match neither.
    const std::string a(200, 'a');
    const std::string b = "지문을 다시 인증해주세요.";
    // The writer goes on for as long as the painter paints, whichever of the
    // two threads the machine runs first.
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            line.SetText(i % 2 ? a : b);
            ++writes;
        }
    });
    while (writes == 0) std::this_thread::yield();
    for (int paints = 0; paints < 20000; ++paints) {
        const std::string t = line.Draw()->text;
        // Empty is accepted as well, being the text set before the writer started.
        if (!(t.empty() || t == a || t == b)) {
            ADD_FAILURE() << "a paint saw a partly replaced text: " << t;
            // Breaking instead of returning still reaches the join; destroying a joinable thread
            // would terminate the program.
            break;
        }
    }
    // The flag must be set before joining, because the writer loops until it sees it and join
    // would otherwise wait forever.
    stop = true;
    writer.join();
    EXPECT_GT(writes, 0);
}

}  // namespace
