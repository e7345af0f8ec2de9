// The host button style: each kind's sizes and colours as values, and each kind drawn offscreen
// at rest, hovered, pressed and disabled, measured on the pixels.
#include "host/widgets/host_button_style.h"
#include "tests/host/widgets/widgets_app.h"

#include <QEnterEvent>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace qm::host::widgets {
namespace {

using Kind = HostButtonStyle::Kind;
using testing::application;

QPalette lightPalette() {
    QPalette palette;
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    return palette;
}

// One face drawn on white, 160 pixels wide, at the kind's height.
QImage draw(Kind kind, const HostButtonStyle::State& state, const QString& label = "Save") {
    application();
    const HostButtonStyle style(kind);
    QImage image(160, style.metrics().height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    style.paint(painter, QRectF(0, 0, image.width(), image.height()), state, lightPalette(), QFont(), label, QIcon());
    painter.end();
    return image;
}

// How far a pixel lies from white, 0 to 1 (the fill is sampled at the left, clear of the label).
double ink(const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return 1.0 - (c.redF() + c.greenF() + c.blueF()) / 3.0;
}
double fillInk(const QImage& image) { return ink(image, 20, image.height() / 2); }

TEST(HostButtonStyle, KindsHaveTheirSizesWeightsAndColours) {
    const QPalette palette = lightPalette();
    struct Case {
        Kind kind;
        int height, margin, font;
        double radius;
        QFont::Weight weight;
        QColor label;
        double fillAlpha, hoverAlpha;  // of the fill's colour; primary is opaque
        bool border;
    };
    const QColor accent(10, 132, 255);
    const Case cases[] = {
        {Kind::primary, 36, 16, 13, 10, QFont::DemiBold, Qt::white, 1.0, 1.0, false},
        {Kind::secondary, 36, 16, 13, 10, QFont::Medium, Qt::black, 0.06, 0.10, true},
        {Kind::pill, 26, 12, 12, 14, QFont::DemiBold, accent, 0.14, 0.22, false},
        {Kind::quiet, 26, 12, 12, 14, QFont::Medium, Qt::black, 0.06, 0.10, true},
        {Kind::destructive, 26, 12, 12, 14, QFont::DemiBold, destructiveRed(), 0.14, 0.22, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const HostButtonStyle style(c.kind);
        const auto m = style.metrics();
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.margin, c.margin);
        EXPECT_EQ(m.fontPixels, c.font);
        EXPECT_EQ(m.cornerRadius, c.radius);
        EXPECT_EQ(m.weight, c.weight);
        const auto rest = style.face({}, palette);
        const auto hovered = style.face({0, 1, true}, palette);
        EXPECT_EQ(rest.label.rgb(), c.label.rgb());
        EXPECT_NEAR(rest.fill.alphaF(), c.fillAlpha, 0.01);
        EXPECT_NEAR(hovered.fill.alphaF(), c.hoverAlpha, 0.01);
        EXPECT_EQ(rest.border.alpha() > 0, c.border);
        EXPECT_EQ(rest.gradient, c.kind == Kind::primary);
        // Only primary brightens on hover; pressing darkens and shrinks every kind.
        EXPECT_NEAR(hovered.brightness, c.kind == Kind::primary ? 0.04 : 0.0, 1e-9);
        const auto pressed = style.face({1, 1, true}, palette);
        EXPECT_NEAR(pressed.brightness, -0.06, 1e-9);
        EXPECT_NEAR(pressed.scale, 0.97, 1e-9);
        // Disabled: 45 % opacity, and never the hover face.
        const auto disabled = style.face({0, 1, false}, palette);
        EXPECT_NEAR(disabled.opacity, 0.45, 1e-9);
        EXPECT_EQ(disabled.fill, rest.fill);
        EXPECT_EQ(disabled.brightness, 0);
    }
}

TEST(HostButtonStyle, EachKindDrawsItsFaceAndAnswersHoverPressAndDisabled) {
    for (const Kind kind : {Kind::primary, Kind::secondary, Kind::pill, Kind::quiet, Kind::destructive}) {
        SCOPED_TRACE(int(kind));
        const QImage rest = draw(kind, {});
        const QImage hovered = draw(kind, {0, 1, true});
        const QImage pressed = draw(kind, {1, 0, true});
        const QImage disabled = draw(kind, {0, 1, false});
        const double face = fillInk(rest);
        EXPECT_GT(face, 0.02) << "no face drawn";
        // Hover: a stronger fill, or for primary a brighter one.
        if (kind == Kind::primary) EXPECT_LT(fillInk(hovered), face);
        else EXPECT_GT(fillInk(hovered), face + 0.01);
        // Pressed: darker (a face of the black foreground can't get darker), and shrunk to 97 %
        // about the centre, so the face leaves the outer edge.
        if (kind == Kind::secondary || kind == Kind::quiet) EXPECT_GE(fillInk(pressed), face);
        else EXPECT_GT(fillInk(pressed), face);
        const int middle = rest.height() / 2;
        EXPECT_GT(ink(rest, 1, middle), 0.0) << "the face reaches the edge at rest";
        EXPECT_LT(ink(pressed, 1, middle), ink(rest, 1, middle) / 2) << "the pressed face is smaller";
        // Disabled: drawn at 45 % opacity and without the hover face.
        EXPECT_NEAR(fillInk(disabled), face * 0.45, 0.02);
        // The label is drawn in the kind's colour in the middle of the face.
        const QColor label = HostButtonStyle(kind).face({}, lightPalette()).label;
        bool found = false;
        for (int x = 50; x < 110 && !found; ++x)
            for (int y = 0; y < rest.height() && !found; ++y) {
                const QColor c = rest.pixelColor(x, y);
                found = std::abs(c.red() - label.red()) < 40 && std::abs(c.green() - label.green()) < 40 &&
                        std::abs(c.blue() - label.blue()) < 40;
            }
        EXPECT_TRUE(found) << "no pixel of the label's colour";
    }
}

TEST(HostButton, KeepsItsHeightAndFollowsThePointerOnlyWhileEnabled) {
    application();
    HostButton button("A much longer title than the others", Kind::quiet);
    HostButton shortOne("OK", Kind::primary);
    EXPECT_EQ(button.sizeHint().height(), 26);
    EXPECT_EQ(shortOne.sizeHint().height(), 36);
    EXPECT_GT(button.sizeHint().width(), shortOne.sizeHint().width());
    button.resize(button.sizeHint());
    button.show();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(button.hovering());
    // The 0.12 s ease-out ends at the full hover face (a loaded machine may take longer).
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(button.faceState().hover - 1.0) < 1e-6; }, 3000))
        << button.faceState().hover;
    button.setEnabled(false);
    EXPECT_FALSE(button.hovering());
    EXPECT_EQ(button.faceState().hover, 0);
    QApplication::sendEvent(&button, &enter);
    EXPECT_FALSE(button.hovering()) << "a disabled button does not react to the pointer";
    button.setEnabled(true);
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(button.faceState().press - 1.0) < 1e-6; }, 3000))
        << button.faceState().press;
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(button.faceState().press) < 1e-6; }, 3000))
        << button.faceState().press;
}

}  // namespace
}  // namespace qm::host::widgets
