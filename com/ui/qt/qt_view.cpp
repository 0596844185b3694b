#include "ui/qt/qt_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <map>
#include <memory>

#include "ui/bitmap_push_button.h"
#include "ui/text_button.h"
#include "ui/texts.h"

// The embedded art (outside any namespace, as Qt declares it).
static void InitArt() { Q_INIT_RESOURCE(zolav_art); }

namespace zolav::ui::qt {
namespace {

// Converts the control's kLayout entry from dialog units to pixels. An id missing from kLayout
// gives an empty rectangle at 0,0.
QRect Place(int id) {
    for (const auto& c : kLayout)
        if (c.id == id)
            return QRect(DluToPixelsX(c.x), DluToPixelsY(c.y), DluToPixelsX(c.width), DluToPixelsY(c.height));
    return {};
}

// The lowest byte is red: 0x112233 gives red 0x33, green 0x22 and blue 0x11.
QColor FromColorRef(std::uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// The sensor picture: a plain button showing a bitmap, centred.
class PictureButton final : public QWidget {
public:
    explicit PictureButton(QWidget* parent) : QWidget(parent) {}
    void SetPicture(int id) {
        if (id == id_) return;
        id_ = id;
        image_ = LoadArt(id, text::Language::Korean);  // pictures have no words
        repaint();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), palette().button());
        if (image_.isNull()) return;
        // An image larger than the widget gets a negative offset and is cropped evenly: 120 pixels
        // in a width of 100 start at -10.
        p.drawImage((width() - image_.width()) / 2, (height() - image_.height()) / 2, image_);
    }

private:
    int id_ = 0;
    QImage image_;
};

// A text line: CTextButton painted by Qt.
class TextLine final : public QWidget {
public:
    // The label's callback uses update(), which only schedules a paint, so several changes in a
    // row can end in one.
    explicit TextLine(QWidget* parent) : QWidget(parent), label_([this] { update(); }) {}
    CTextButton& label() { return label_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const auto paint = label_.Draw();
        if (!paint) return;
        p.fillRect(rect(), FromColorRef(paint->backColor));
        // The cut for the pixel size below is an integer division: a cell height of 24 gives 20,
        // and 16 gives 14.
        QFont font(QString::fromStdString(paint->font.face));
        // A character cell of `height` pixels holds an em of about five sixths of it.
        font.setPixelSize(paint->font.height - paint->font.height / 6);
        // There are two steps only: 900 and above is Black, anything lower is Bold, even a weight
        // of 400.
        font.setWeight(paint->font.weight >= 900 ? QFont::Black : QFont::Bold);
        p.setFont(font);
        p.setPen(FromColorRef(paint->textColor));
        p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, QString::fromStdString(paint->text));
    }

private:
    CTextButton label_;
};

// A skinned button: CBitmapPushButton's state machine on a Qt widget.
class SkinButton final : public QWidget, private ButtonWindow {
public:
    SkinButton(QWidget* parent, std::function<void()> clicked)
        : QWidget(parent), clicked_(std::move(clicked)), button_(*this) {}

    void SetStrip(int id, text::Language language, int frameWidth, int frameHeight) {
        QImage strip = LoadArt(id, language).convertToFormat(QImage::Format_ARGB32);
        // Black is the strip's mask colour.
        for (int y = 0; y < strip.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(strip.scanLine(y));
            for (int x = 0; x < strip.width(); ++x)
                if ((line[x] & 0xFFFFFF) == 0) line[x] = 0;
        }
        for (int i = 0; i * frameWidth + frameWidth <= strip.width(); ++i)
            frames_.push_back(strip.copy(i * frameWidth, 0, frameWidth, frameHeight));
        button_.SetBitmap(strip.width(), frameWidth, frameHeight, false);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (!button_.Ready()) return;
        p.fillRect(rect(), palette().button());
        const FaceLayout face = button_.DrawFace({0, 0, width(), height()}, button_.CurrentState());
        // The frame index comes from the state machine, so it is checked against the frames really
        // cut; with a strip that failed to load there are none.
        if (!face.draw || face.frame >= static_cast<int>(frames_.size())) return;
        // QRect takes a width and a height, and its right() is left + width - 1. Edges 2 and 73
        // give a width of 71 and a right() of 72, so the border lines stay inside the image area.
        const QRect r(face.image.left, face.image.top, face.image.right - face.image.left,
                      face.image.bottom - face.image.top);
        const QColor light = palette().light().color(), dark = palette().dark().color();
        // Top and left take one colour, bottom and right the other; swapping light and dark makes
        // the button look pressed in.
        p.setPen(face.sunkenEdge ? dark : light);
        p.drawLine(r.topLeft(), r.topRight());
        p.drawLine(r.topLeft(), r.bottomLeft());
        p.setPen(face.sunkenEdge ? light : dark);
        p.drawLine(r.bottomLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomRight());
        p.drawImage(r.topLeft(), frames_[static_cast<std::size_t>(face.frame)]);
    }
    void changeEvent(QEvent* e) override {
        if (e->type() == QEvent::EnabledChange) update();
        QWidget::changeEvent(e);
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) button_.OnLButtonDown();
    }
    // Mouse tracking is not switched on, so moves arrive while a mouse button is held. The
    // position can then lie outside the widget, hence the test against rect().
    void mouseMoveEvent(QMouseEvent* e) override { button_.OnMouseMove(rect().contains(e->position().toPoint())); }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) button_.OnLButtonUp(rect().contains(e->position().toPoint()));
    }
    // Qt delivers the second press of a double click here instead of to mousePressEvent, so the
    // state machine must be told separately.
    void mouseDoubleClickEvent(QMouseEvent*) override { button_.OnLButtonDblClk(); }

private:
    bool AnyCapture() const override { return QWidget::mouseGrabber() != nullptr; }
    bool HasCapture() const override { return QWidget::mouseGrabber() == this; }
    void Capture() override { grabMouse(); }
    void ReleaseCapture() override { releaseMouse(); }
    void TakeFocus() override { setFocus(Qt::MouseFocusReason); }
    // The lambda holds its own copy of the handler, and the parent is the context object: Qt drops
    // the queued call if the dialog is destroyed first.
    void PostClicked() override {
        // Posted, as the clicked notification is: the handler runs after the
        // mouse message has been dealt with.
        QMetaObject::invokeMethod(parentWidget(), [c = clicked_] { c(); }, Qt::QueuedConnection);
    }
    void Redraw() override { repaint(); }
    void Resize(int w, int h) override { resize(w, h); }
    bool IsEnabled() const override { return isEnabled(); }
    std::uint32_t Style() const override { return kTypePushButton; }

    std::function<void()> clicked_;
    CBitmapPushButton button_;
    std::vector<QImage> frames_;
};

class FingerprintDialog final : public QDialog, public DialogView {
public:
    FingerprintDialog(DialogEvents& events, QtRunner& runner)
        : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint),
          events_(events), runner_(runner) {
        setAttribute(Qt::WA_DeleteOnClose, false);
        background_ = LoadArt(kBitmapBackground, runner.language);
        setWindowTitle(QString::fromStdString(text::Localized(text::kTitle, runner.language)));
        setFixedSize(background_.size());

        picture_ = new PictureButton(this);
        picture_->setGeometry(Place(kControlPicture));
        line1_ = new TextLine(this);
        line1_->setGeometry(Place(kControlLine1));
        line2_ = new TextLine(this);
        line2_->setGeometry(Place(kControlLine2));
        // The cancel button first: the OK button lies over its right edge.
        cancel_ = new SkinButton(this, [this] { events_.OnCancelClicked(); });
        cancel_->move(Place(kControlCancel).topLeft());
        ok_ = new SkinButton(this, [this] { events_.OnOkClicked(); });
        ok_->move(Place(kControlOk).topLeft());
        auto* other = new QPushButton(QString::fromStdString(text::Localized(text::kOther, runner.language)), this);
        other->setGeometry(Place(kControlOther));
        other->hide();  // never shown
        connect(other, &QPushButton::clicked, this, [this] { events_.OnOtherClicked(); });

        picture_->setObjectName(QString("control-%1").arg(kControlPicture));
        line1_->setObjectName(QString("control-%1").arg(kControlLine1));
        line2_->setObjectName(QString("control-%1").arg(kControlLine2));
        ok_->setObjectName(QString("control-%1").arg(kControlOk));
        cancel_->setObjectName(QString("control-%1").arg(kControlCancel));
        other->setObjectName(QString("control-%1").arg(kControlOther));

        for (TextLine* line : {line1_, line2_})
            line->label().SetColorsAndText(kLineTextColor, kLineBackColor, kLineTextColor, kLineBackColor, "",
                                           &kDialogLineFont);
        ok_->SetStrip(kBitmapOkStrip, runner.language, 71, 30);
        cancel_->SetStrip(kBitmapCancelStrip, runner.language, 100, 30);
        picture_->SetPicture(kBitmapFrame1);

        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect s = screen->geometry();
            move(s.x() + (s.width() - width()) / 2, s.y() + (s.height() - height()) / 2);
        }
    }

    // DialogView
    void Wake() override {
        // Worker threads call this too. The queued call moves OnWake to the dialog's thread, where
        // widgets may be touched.
        QMetaObject::invokeMethod(this, [this] { events_.OnWake(); }, Qt::QueuedConnection);
    }
    void Show(const DialogFace& face) override {
        line1_->label().SetText(face.line1);
        line2_->label().SetText(face.line2);
        picture_->SetPicture(face.picture);
        ok_->setEnabled(face.okEnabled);
        cancel_->setEnabled(face.cancelEnabled);
        cancel_->setVisible(face.cancelVisible);
        // The hook comes last, so it sees the window with the whole face applied.
        if (runner_.onShown) runner_.onShown(*this, face);
    }
    void End() override {
        // Set before done(), so that a close event from here on is accepted and RunModal finds the
        // run ended.
        ended_ = true;
        done(QDialog::Accepted);
    }
    bool ended() const { return ended_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, background_);
    }
    // Escape and Enter do not reach QDialog, which would reject the dialog or press a default
    // button by itself.
    void keyPressEvent(QKeyEvent* e) override {
        switch (e->key()) {
        case Qt::Key_Escape: events_.OnKeyDown(Key::Escape); return;
        case Qt::Key_Return:
        case Qt::Key_Enter: events_.OnKeyDown(Key::Enter); return;
        default: QDialog::keyPressEvent(e);
        }
    }
    // Until End, a close is refused and turned into a request; the events object decides when the
    // window goes.
    void closeEvent(QCloseEvent* e) override {
        if (ended_) return e->accept();
        e->ignore();
        events_.OnCloseRequest();
    }
    void reject() override {}  // only the run closes the dialog
    void showEvent(QShowEvent* e) override {
        QDialog::showEvent(e);
        // RunModal may call exec() again, which shows the window again; the flag keeps
        // OnInitDialog to one call.
        if (!started_) {
            started_ = true;
            // The window exists: the run may start (it may show at once).
            QMetaObject::invokeMethod(this, [this] { events_.OnInitDialog(*this); }, Qt::QueuedConnection);
        }
    }

private:
    DialogEvents& events_;
    QtRunner& runner_;
    QImage background_;
    PictureButton* picture_;
    TextLine* line1_;
    TextLine* line2_;
    SkinButton* ok_;
    SkinButton* cancel_;
    bool ended_ = false;
    bool started_ = false;
};

}  // namespace

QImage LoadArt(int id, text::Language language) {
    static const std::map<int, const char*> files = {
        {kBitmapFrame1, "swipe1"}, {kBitmapFrame2, "swipe2"}, {kBitmapFrame3, "swipe3"},
        {kBitmapFrame4, "swipe4"}, {kBitmapFrame5, "swipe5"}, {kBitmapSuccess, "success"},
        {kBitmapFailure, "failure"}, {kBitmapTimeout, "timeout"}, {kBitmapOkStrip, "ok_strip"},
        {kBitmapCancelStrip, "cancel_strip"}, {kBitmapBackground, "background"},
    };
    const auto it = files.find(id);
    if (it == files.end()) return {};
    InitArt();
    // The art with words in it has an English drawing too.
    const bool worded = id == kBitmapOkStrip || id == kBitmapCancelStrip || id == kBitmapBackground;
    const char* suffix = worded && language == text::Language::English ? "_en" : "";
    return QImage(QString(":/zolav/art/%1%2.bmp").arg(it->second, suffix));
}

QImage BusyArt(text::Language language) {
    InitArt();
    return QImage(language == text::Language::English ? ":/zolav/art/busy_en.bmp" : ":/zolav/art/busy.bmp");
}

bool QtRunner::RunModal(DialogEvents& events) {
    // Widgets need a QApplication; a QCoreApplication alone fails the cast. Returning false before
    // any event is sent leaves the caller free to try another view.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
    InitArt();
    FingerprintDialog dialog(events, *this);
    dialog.exec();
    // Only End() may let the window go (the run's threads still wake it
    // until then): a loop that was left otherwise stops the run first.
    if (!dialog.ended()) {
        // If the request has not led to End yet, exec() runs again so that queued wakes are still
        // delivered.
        events.OnCloseRequest();
        while (!dialog.ended()) dialog.exec();
    }
    return true;
}

// Relies on the object names set in the dialog's constructor; null when no child has that id.
QWidget* Control(QWidget& dialog, int id) {
    return dialog.findChild<QWidget*>(QString("control-%1").arg(id));
}

}  // namespace zolav::ui::qt
