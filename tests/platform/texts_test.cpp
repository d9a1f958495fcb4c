#include "platform/texts.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace vellora {
namespace {

// Counts read in the singular for one and in the plural otherwise, through the English
// translation the build makes.
TEST(Texts, CountsTakeTheSingularForOneAndThePluralOtherwise)
{
    const struct
    {
        const char *text;
        qsizetype count;
        const char *shown;
    } cases[] = {
        {"%n cut(s)", 0, "0 cuts"},       {"%n cut(s)", 1, "1 cut"},
        {"%n cut(s)", 2, "2 cuts"},       {"%n clip(s)", 1, "1 clip"},
        {"%n clip(s)", 21, "21 clips"},   {"%n minute(s) ago", 1, "1 minute ago"},
        {"in %n day(s)", 3, "in 3 days"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Texts::countText(c.text, c.count), QString::fromLatin1(c.shown));
    }
}

// A counting text without its forms would read "1 cut(s)": every text of the sources that holds
// "%n" has them.
TEST(Texts, EveryCountingTextOfTheProgramHasItsForms)
{
    const QRegularExpression literal(QStringLiteral(R"re("([^"\\]*%n[^"\\]*)")re"));
    QStringList texts;
    QDirIterator files(QStringLiteral(VELLORA_SOURCE_DIR), {"*.cpp", "*.h"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        // Literals written one after the other on several lines are one text.
        const QString source =
            QString::fromUtf8(file.readAll()).remove(QRegularExpression(R"re("\s*\n\s*")re"));
        for (auto match = literal.globalMatch(source); match.hasNext();)
            texts << match.next().captured(1);
    }
    texts.removeDuplicates();
    // The relative dates alone have fourteen.
    EXPECT_GE(texts.size(), 20);
    for (const QString &text : std::as_const(texts)) {
        SCOPED_TRACE(text.toStdString());
        const QByteArray bytes = text.toUtf8();
        for (const int count : {1, 2}) {
            const QString untranslated = QString(text).replace("%n", QString::number(count));
            EXPECT_NE(Texts::countText(bytes.constData(), count), untranslated);
        }
    }
}

} // namespace
} // namespace vellora
