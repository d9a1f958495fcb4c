/*
 * Maps the symbol names the views ask for to glyphs of an icon font and paints them into pixmaps
 * and icons. codepoint() scans the static table for an exact name match. pixmap() looks up the
 * glyph, gets the font family from fontFamily(), which loads the font once per process and keeps
 * the result, and draws that single character centred in a transparent square sized for the device
 * pixel ratio. icon() gathers pixmaps at ratios 1 and 2 into a QIcon. Each unknown name is logged
 * only the first time it is asked for.
 */
#include "widgets/symbol_icons.h"

#include "platform/log.h"

#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QSet>
#include <QtMath>

namespace vellora::SymbolIcons {

namespace {

// Debian's fonts-material-design-icons-iconfont. The font is also registered with fontconfig
// under this family, which serves when the file lies elsewhere.
constexpr char kFontPath[] =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
// Family looked up in the system font database when the file at kFontPath is missing or yields no
// family.
constexpr char kFontFamily[] = "Material Icons";

// Runs only from fontFamily's static initialiser, so the warning below appears at most once. An
// empty result is what pixmap() takes to mean no font.
QString loadFontFamily()
{
    if (QFile::exists(QString::fromLatin1(kFontPath))) {
        // A file that exists but fails to load gives an id whose family list is empty, so it falls
        // through to the installed-family lookup below.
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kFontPath));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            return families.first();
    }
    if (QFontDatabase::families().contains(QString::fromLatin1(kFontFamily)))
        return QString::fromLatin1(kFontFamily);
    qCWarning(Log::app, "Icon font not found: %s", kFontPath);
    return {};
}

// The set only grows and lives for the process, so each distinct unknown name costs one warning no
// matter how often it is painted.
void warnUnknownOnce(const QString &symbol)
{
    static QSet<QString> reported;
    if (!reported.contains(symbol)) {
        reported.insert(symbol);
        qCWarning(Log::app, "No icon for symbol %s", qUtf8Printable(symbol));
    }
}

} // namespace

// Built once on first call. Several symbols share a glyph, for example "doc.text", "doc" and
// "doc.text.fill". Lookup takes the first matching row, so a second row with the same symbol would
// never be reached.
const QList<Entry> &table()
{
    static const QList<Entry> entries = {
        // Top bar
        {"sidebar.left", "view_sidebar", 0xf114},
        {"doc.text", "description", 0xe873},
        {"square.and.arrow.up", "ios_share", 0xe6b8},
        {"rectangle.bottomthird.inset.filled", "call_to_action", 0xe06c},
        {"rectangle", "crop_landscape", 0xe3c3},
        // Projects sidebar
        {"folder.fill", "folder", 0xe2c7},
        {"folder", "folder_open", 0xe2c8},
        {"doc", "description", 0xe873},
        {"doc.fill", "insert_drive_file", 0xe24d},
        {"doc.badge.plus", "note_add", 0xe89c},
        {"exclamationmark.circle.fill", "error", 0xe000},
        {"checkmark.circle.fill", "check_circle", 0xe86c},
        {"plus.circle", "add_circle_outline", 0xe148},
        {"square.and.arrow.down", "save_alt", 0xe171},
        {"square.and.arrow.down.fill", "save", 0xe161},
        {"square.and.arrow.down.on.square", "library_add", 0xe02e},
        // Transcript column
        {"sun.max.fill", "light_mode", 0xe518},
        {"moon.fill", "dark_mode", 0xe51c},
        {"cursorarrow.click", "mouse", 0xe323},
        {"delete.left", "backspace", 0xe14a},
        {"cursorarrow.rays", "ads_click", 0xe762},
        // Cloud account, cuts inspector and versions menu
        {"scissors", "content_cut", 0xe14e},
        {"clock.arrow.circlepath", "history", 0xe889},
        {"key.fill", "vpn_key", 0xe0da},
        {"globe", "public", 0xe80b},
        {"person.crop.circle.fill", "account_circle", 0xe853},
        // Controls strip
        {"mic.circle.fill", "mic", 0xe029},
        {"waveform.bubble", "record_voice_over", 0xe91f},
        {"speaker.slash.circle.fill", "volume_off", 0xe04f},
        {"waveform.path.ecg", "monitor_heart", 0xeaa2},
        {"square.and.arrow.up.fill", "ios_share", 0xe6b8},
        {"bolt.horizontal.circle.fill", "bolt", 0xea0b},
        {"scissors.circle.fill", "content_cut", 0xe14e},
        {"chevron.down", "expand_more", 0xe5cf},
        {"tv.fill", "tv", 0xe333},
        {"play.rectangle.fill", "slideshow", 0xe41b},
        {"wand.and.stars", "auto_fix_high", 0xe663},
        {"video.fill", "videocam", 0xe04b},
        {"waveform", "graphic_eq", 0xe1b8},
        {"doc.text.fill", "description", 0xe873},
        {"server.rack", "dns", 0xe875},
        {"bolt.fill", "flash_on", 0xe3e7},
        {"sparkles", "auto_awesome", 0xe65f},
        {"link", "link", 0xe157},
        {"arrow.down.circle.fill", "arrow_circle_down", 0xf181},
        {"arrow.left.and.right.square.fill", "swap_horiz", 0xe8d4},
    };
    return entries;
}

// Linear, case-sensitive scan over a few dozen rows. Any name not spelled exactly as in the table
// gives nullopt.
std::optional<char16_t> codepoint(const QString &symbol)
{
    for (const Entry &entry : table()) {
        if (symbol == QLatin1String(entry.symbol))
            return entry.codepoint;
    }
    return std::nullopt;
}

QString fontFamily()
{
    // Kept even when empty, so a font installed after the first call is not picked up until the
    // process restarts.
    static const QString family = loadFontFamily();
    return family;
}

QPixmap pixmap(const QString &symbol, int pixelSize, const QColor &color, qreal devicePixelRatio)
{
    const std::optional<char16_t> glyph = codepoint(symbol);
    if (!glyph) {
        warnUnknownOnce(symbol);
        // An unknown name returns a null pixmap before the font is touched.
        return {};
    }
    const QString family = fontFamily();
    // A missing font or a non-positive size also gives a null pixmap, but without the
    // unknown-symbol warning.
    if (family.isEmpty() || pixelSize <= 0)
        return {};

    // Device pixels, rounded up. For example, 15 logical px at ratio 1.25 is 18.75, giving a 19 px
    // side. At ratio 2 it gives 30.
    const int side = qCeil(pixelSize * devicePixelRatio);
    QPixmap result(side, side);
    result.fill(Qt::transparent);
    // With the ratio set, the painter works in logical units. That is why the text box below is
    // pixelSize square rather than side square.
    result.setDevicePixelRatio(devicePixelRatio);

    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::PreferAntialias);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(color);
    // Each codepoint fits in one UTF-16 unit, so a single QChar holds the glyph.
    painter.drawText(QRectF(0, 0, pixelSize, pixelSize), Qt::AlignCenter, QString(QChar(*glyph)));
    return result;
}

QIcon icon(const QString &symbol, int pixelSize, const QColor &color)
{
    QIcon result;
    // Gives a standard and a high-density variant. If both come back null, the icon is empty.
    for (const qreal ratio : {1.0, 2.0}) {
        const QPixmap drawn = pixmap(symbol, pixelSize, color, ratio);
        if (!drawn.isNull())
            result.addPixmap(drawn);
    }
    return result;
}

} // namespace vellora::SymbolIcons
