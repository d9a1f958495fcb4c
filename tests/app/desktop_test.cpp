/*
 * Tests the desktop-facing helpers: relative date text, the symbol icon font, and
 * QtDesktopServices, which shows alerts, opens links, reveals files and copies text. Link opening
 * is observed by registering UrlRecorder through QDesktopServices URL handlers for five schemes,
 * so nothing outside the test receives the links; UrlSchemes adds those handlers and removes them
 * around a test. The services fixture owns a main window that alerts and file-location notices
 * attach to. It also gives QtDesktopServices a file manager name that nothing answers, so reveals
 * take their fallback paths.
 */
#include "app/alert_dialog.h"
#include "app/file_location_notice.h"
#include "app/qt_desktop_services.h"
#include "app/relative_date.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "widgets/symbol_icons.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QMainWindow>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace vellora {
namespace {

// Receives the links QDesktopServices would hand to the desktop.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Every URL handed to open, in the order it arrived.
    QList<QUrl> opened;

public slots:
    // This must be a slot: setUrlHandler calls the method by name through the meta-object system,
    // which is also why the file includes its moc output at the end.
    void open(const QUrl &url) { opened.append(url); }
};

// Registers the recorder for these schemes on construction and removes them on destruction. file
// and ssh are registered too, so any link of those schemes that got through would show up in the
// recorder.
class UrlSchemes
{
public:
    explicit UrlSchemes(UrlRecorder &recorder)
    {
        for (const char *scheme : {"http", "https", "mailto", "file", "ssh"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    }
    ~UrlSchemes()
    {
        for (const char *scheme : {"http", "https", "mailto", "file", "ssh"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
};

// Returns the first visible AlertDialog among the top-level windows, or null. Alerts that are
// closed but not yet deleted are skipped.
AlertDialog *visibleAlert()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *alert = qobject_cast<AlertDialog *>(widget); alert && alert->isVisible())
            return alert;
    }
    return nullptr;
}

TEST(RelativeDate, FullUnitNamesRelativeToNow)
{
    // A fixed now is passed in, so the results do not depend on the clock.
    const QDateTime now(QDate(2024, 5, 20), QTime(12, 0, 0));
    struct Case
    {
        QDateTime date;
        const char *expected;
    };
    // Under a second reads as now. Units round down (5 min 30 s is 5 minutes; 3 years 20 days is 3
    // years), 14 days becomes 2 weeks, and dates in the future read "in ...".
    const Case cases[] = {
        {now, "now"},
        {now.addMSecs(-400), "now"},
        {now.addSecs(-1), "1 second ago"},
        {now.addSecs(-59), "59 seconds ago"},
        {now.addSecs(-60), "1 minute ago"},
        {now.addSecs(-5 * 60 - 30), "5 minutes ago"},
        {now.addSecs(-3600), "1 hour ago"},
        {now.addSecs(-23 * 3600), "23 hours ago"},
        {now.addDays(-1), "1 day ago"},
        {now.addDays(-6), "6 days ago"},
        {now.addDays(-14), "2 weeks ago"},
        {now.addMonths(-1), "1 month ago"},
        {now.addMonths(-11), "11 months ago"},
        {now.addYears(-1), "1 year ago"},
        {now.addYears(-3).addDays(-20), "3 years ago"},
        {now.addSecs(5 * 60), "in 5 minutes"},
        {now.addDays(2), "in 2 days"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(relativeDateText(c.date, now), QString::fromUtf8(c.expected));
    }
}

TEST(SymbolIcons, EverySymbolOfTheTableIsAGlyphOfTheFontDrawnInTheAskedColour)
{
    ASSERT_FALSE(SymbolIcons::fontFamily().isEmpty());
    QFont font(SymbolIcons::fontFamily());
    font.setPixelSize(24);
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());

    const QColor tint(255, 0, 0);
    for (const SymbolIcons::Entry &entry : SymbolIcons::table()) {
        SCOPED_TRACE(entry.symbol);
        // Each codepoint in the table must exist in the font itself.
        EXPECT_TRUE(raw.supportsCharacter(QChar(entry.codepoint)));
        // Drawn at 20 logical pixels with a device pixel ratio of 2.0; deviceIndependentSize
        // divides out the ratio, so it must be 20 x 20.
        const QPixmap drawn = SymbolIcons::pixmap(QString::fromLatin1(entry.symbol), 20, tint, 2.0);
        ASSERT_FALSE(drawn.isNull());
        EXPECT_EQ(drawn.deviceIndependentSize().toSize(), QSize(20, 20));
        const QImage image = drawn.toImage();
        int tinted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Pixels with alpha above 200 count as the glyph's body, and fainter edge pixels
                // are skipped. Each body pixel must be full red with no green.
                if (pixel.alpha() > 200) {
                    EXPECT_EQ(pixel.red(), 255);
                    EXPECT_EQ(pixel.green(), 0);
                    ++tinted;
                }
            }
        }
        // More than 20 body pixels are needed, so an empty or tiny drawing fails.
        EXPECT_GT(tinted, 20);
    }
    // An unknown symbol name gives a null pixmap.
    EXPECT_TRUE(SymbolIcons::pixmap(QStringLiteral("no.such.symbol"), 20, tint).isNull());
}

class DesktopServicesTest : public ::testing::Test
{
protected:
    // Declared before m_desktop, so the window is built first and destroyed last, outliving the
    // services that point to it.
    QMainWindow m_window;
    // A file manager name that nothing registers, so reveals never reach a real one.
    QtDesktopServices m_desktop{QStringLiteral("org.vellora.test.NoFileManager")};

    DesktopServicesTest() { m_desktop.setMainWindow(&m_window); }
};

TEST_F(DesktopServicesTest, AlertIsWindowModalWithButtonsInOrderAndPlainText)
{
    m_window.show();
    std::optional<int> answer;
    m_desktop.presentAlert(
        QStringLiteral("Unsaved Changes"), QStringLiteral("<b>not bold</b>"), AlertStyle::Warning,
        {QStringLiteral("Save"), QStringLiteral("Don't Save"), QStringLiteral("Cancel")},
        [&](int index) { answer = index; });
    // presentAlert returns without waiting, so the dialog is open and the callback has not run
    // yet.
    AlertDialog *alert = visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->parentWidget(), &m_window);
    QStringList titles;
    for (const QPushButton *button : alert->buttons())
        titles << button->text();
    EXPECT_EQ(titles, (QStringList{"Save", "Don't Save", "Cancel"}));
    // The first button is the default, the one Return presses.
    EXPECT_TRUE(alert->buttons().first()->isDefault());
    auto *message = alert->findChild<QLabel *>(QStringLiteral("alertMessage"));
    ASSERT_NE(message, nullptr);
    // Plain text format, so the markup in the message shows literally.
    EXPECT_EQ(message->textFormat(), Qt::PlainText);

    // Left to right, the buttons sit in the given order.
    EXPECT_LT(alert->buttons()[0]->x(), alert->buttons()[1]->x());
    EXPECT_LT(alert->buttons()[1]->x(), alert->buttons()[2]->x());

    // The callback gets the clicked button's index in the given list.
    alert->buttons()[1]->click();
    ASSERT_EQ(answer, 1);
}

TEST_F(DesktopServicesTest, EscapeAnswersCancelOrTheLastButton)
{
    struct Case
    {
        QStringList buttons;
        int expected;
    };
    const Case cases[] = {
        {{"Save", "Don't Save", "Cancel"}, 2},
        {{"Rename", "Cancel"}, 1},
        {{"OK"}, 0},
    };
    m_window.show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.buttons.join(',').toStdString());
        std::optional<int> answer;
        m_desktop.presentAlert(QStringLiteral("Title"), QString(), AlertStyle::Critical, c.buttons,
                               [&](int index) { answer = index; });
        AlertDialog *alert = visibleAlert();
        ASSERT_NE(alert, nullptr);
        // reject() is what Escape triggers on a QDialog. It answers with Cancel's own index, or
        // with the last button's when there is no Cancel.
        alert->reject();
        EXPECT_EQ(answer, c.expected);
        // Events left by the closed alert are processed before the next case looks for a visible
        // one.
        ASSERT_TRUE(test::flushPostedEvents());
    }
}

TEST_F(DesktopServicesTest, OpensOnlyWebAndMailLinks)
{
    UrlRecorder recorder;
    UrlSchemes schemes(recorder);
    // Of the four links, only https and mailto are passed on; file and ssh are dropped even though
    // handlers for them exist.
    m_desktop.openUrl(QUrl(QStringLiteral("https://example.com/dashboard")));
    m_desktop.openUrl(QUrl(QStringLiteral("mailto:someone@example.com")));
    m_desktop.openUrl(QUrl(QStringLiteral("file:///etc/passwd")));
    m_desktop.openUrl(QUrl(QStringLiteral("ssh://host")));
    EXPECT_EQ(recorder.opened, (QList<QUrl>{QUrl("https://example.com/dashboard"),
                                            QUrl("mailto:someone@example.com")}));
}

TEST_F(DesktopServicesTest, RevealFallsBackToOpeningTheFolder)
{
    // No file manager answers under the name asked, so the folder opens instead.
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("Talk.vellora"));
    UrlRecorder recorder;
    UrlSchemes schemes(recorder);
    m_desktop.revealInFileManager(QUrl::fromLocalFile(file));
    // The reveal finishes later, so the test waits for the folder to be opened.
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.opened.isEmpty(); }));
    EXPECT_EQ(recorder.opened, QList<QUrl>{QUrl::fromLocalFile(dir.path())});

    // A link that is not a local file is never revealed.
    recorder.opened.clear();
    m_desktop.revealInFileManager(QUrl(QStringLiteral("https://example.com/x")));
    // A local file revealed after it is the sentinel: its folder opens, and nothing before it.
    m_desktop.revealInFileManager(QUrl::fromLocalFile(file));
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.opened.isEmpty(); }));
    EXPECT_EQ(recorder.opened, QList<QUrl>{QUrl::fromLocalFile(dir.path())});
}

TEST_F(DesktopServicesTest, RevealWithoutAnyFileManagerSaysWhereTheFileIsOnceWithoutAModal)
{
    // Neither the D-Bus file manager nor a folder opener is there (the offscreen platform opens
    // no folders): a notice in the window names the file's path and copies it; no alert stops
    // the user, and later exports do not say it again.
    m_window.resize(900, 600);
    m_window.show();
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("edited_video.mp4"));
    m_desktop.revealInFileManager(QUrl::fromLocalFile(file));
    FileLocationNotice *notice = nullptr;
    // The notice is a child of the main window, found once it is visible.
    ASSERT_TRUE(test::waitUntil([&] {
        notice = m_window.findChild<FileLocationNotice *>();
        return notice && notice->isVisible();
    }));
    EXPECT_EQ(visibleAlert(), nullptr);
    EXPECT_EQ(notice->path(), QDir::toNativeSeparators(file));
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("No file manager could show the file.")))
        << notice->text().toStdString();
    // The notice sits on the window's bottom edge and spans its full width.
    EXPECT_EQ(notice->geometry().bottom(), m_window.rect().bottom());
    EXPECT_EQ(notice->width(), m_window.width());
    // Copy puts the path, with native separators, on the clipboard.
    notice->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QDir::toNativeSeparators(file));

    // A file written elsewhere while the notice is shown: the notice names that one, and copies
    // its path.
    QTemporaryDir elsewhere;
    const QString second = QDir(elsewhere.path()).filePath(QStringLiteral("timeline.mp4"));
    m_desktop.revealInFileManager(QUrl::fromLocalFile(second));
    ASSERT_TRUE(
        test::waitUntil([&] { return notice->path() == QDir::toNativeSeparators(second); }));
    // The same notice widget is reused, not a second one.
    EXPECT_EQ(m_window.findChildren<FileLocationNotice *>().size(), 1);
    EXPECT_TRUE(notice->isVisible());
    notice->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QDir::toNativeSeparators(second));
    notice->closeButton()->click();
    EXPECT_FALSE(notice->isVisible());

    // The next export's reveal fails the same way: the log has it, the window says nothing more.
    test::LogCapture log;
    // After the user closed the notice, a failed reveal after an export goes to the log only.
    m_desktop.revealInFileManager(QUrl::fromLocalFile(QDir(dir.path()).filePath("b.mp4")));
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(QStringLiteral("b.mp4")); }));
    EXPECT_EQ(m_window.findChildren<FileLocationNotice *>().size(), 1);
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(visibleAlert(), nullptr);

    // A user who asks to see a file ("Show in File Manager" on a project) is told where it is
    // each time, in the same notice, though it was said before and closed.
    const QString project = QDir(dir.path()).filePath(QStringLiteral("Talk.vellora"));
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask);
        // showInFileManager reopens the same notice on every request.
        m_desktop.showInFileManager(QUrl::fromLocalFile(project));
        ASSERT_TRUE(test::waitUntil([&] { return notice->isVisible(); }));
        EXPECT_EQ(notice->path(), QDir::toNativeSeparators(project));
        EXPECT_EQ(m_window.findChildren<FileLocationNotice *>().size(), 1);
        EXPECT_EQ(visibleAlert(), nullptr);
        notice->closeButton()->click();
    }
}

TEST_F(DesktopServicesTest, CopiesToTheClipboard)
{
    m_desktop.copyToClipboard(QStringLiteral("https://example.com/mcp?api_key=x"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("https://example.com/mcp?api_key=x"));
}

} // namespace
} // namespace vellora

#include "desktop_test.moc"
