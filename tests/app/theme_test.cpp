/*
 * Checks the theme's fixed values. Each palette colour must match its exact RGB triple at full
 * opacity. The two shadow colours must be black at set opacities, and the transcript font must
 * have a set pixel size and weight. The shadow and font accessors must also hand back the same
 * object on every call.
 */
#include "editor/theme.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(Theme, PaletteHoldsTheDesignColoursExactly)
{
    struct Case
    {
        const char *name;
        QColor colour;
        int red, green, blue;
    };
    const Case cases[] = {
        {"canvas", Theme::Palette::canvas, 246, 246, 244},
        {"surface", Theme::Palette::surface, 255, 255, 255},
        {"surfaceAlt", Theme::Palette::surfaceAlt, 240, 240, 238},
        {"stage", Theme::Palette::stage, 18, 18, 20},
        {"ink", Theme::Palette::ink, 25, 25, 23},
        {"inkSecondary", Theme::Palette::inkSecondary, 107, 107, 102},
        {"inkTertiary", Theme::Palette::inkTertiary, 155, 155, 149},
        {"accent", Theme::Palette::accent, 91, 91, 214},
        {"accentHover", Theme::Palette::accentHover, 75, 75, 196},
        {"accentSoft", Theme::Palette::accentSoft, 237, 237, 251},
        {"cut", Theme::Palette::cut, 229, 72, 77},
        {"cutSoft", Theme::Palette::cutSoft, 252, 236, 236},
        {"keep", Theme::Palette::keep, 48, 164, 108},
        {"warn", Theme::Palette::warn, 229, 162, 58},
        {"hairline", Theme::Palette::hairline, 228, 228, 224},
    };
    for (const Case &c : cases) {
        // Names the failing colour in the output, since all colours share one loop.
        SCOPED_TRACE(c.name);
        // Requiring the Rgb spec means the components below are read as stored rather than
        // converted from another colour model.
        EXPECT_EQ(c.colour.spec(), QColor::Rgb);
        EXPECT_EQ(c.colour.red(), c.red);
        EXPECT_EQ(c.colour.green(), c.green);
        EXPECT_EQ(c.colour.blue(), c.blue);
        EXPECT_EQ(c.colour.alpha(), 255);
    }
}

TEST(Theme, ShadowsArePureBlackDifferingOnlyInOpacity)
{
    const QColor &card = Theme::Shadow::card();
    const QColor &raised = Theme::Shadow::raised();
    for (const QColor *shadow : {&card, &raised}) {
        EXPECT_EQ(shadow->red(), 0);
        EXPECT_EQ(shadow->green(), 0);
        EXPECT_EQ(shadow->blue(), 0);
    }
    // The tolerance allows for opacity held in whole steps rather than as an exact fraction.
    EXPECT_NEAR(card.alphaF(), 0.06, 0.002);
    EXPECT_NEAR(raised.alphaF(), 0.10, 0.002);
    // A second call must give the same object, not a fresh temporary, so the reference kept above
    // stays valid.
    EXPECT_EQ(&Theme::Shadow::card(), &card);
}

TEST(Theme, TranscriptFontIsSixteenPixelsRegular)
{
    const QFont &font = Theme::Font::transcriptNS();
    EXPECT_EQ(font.pixelSize(), 16);
    EXPECT_EQ(font.weight(), QFont::Normal);
    // As with the shadows, the font is one stored object returned by reference.
    EXPECT_EQ(&Theme::Font::transcriptNS(), &font);
}

} // namespace
} // namespace vellora
