/*
 * Tests Settings, which reads and writes an INI file at a given path. Its typed reads return
 * nullopt for a missing key and for any text that does not fully parse as the asked type. Values
 * must read back unchanged after reopening the file, and each write or removal emits valueChanged
 * with its key. TempSettings supplies the path, or a ready Settings object.
 */
#include "platform/settings.h"
#include "support/test_util.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vellora {
namespace {

// What a hand-edited or foreign settings file can hold, and what the strict reads make of it.
TEST(Settings, StrictReadsTreatMalformedValuesAsMissing)
{
    test::TempSettings temp;
    {
        // The raw QSettings lives in an inner scope so its values are written to the file before
        // Settings opens the same path.
        QSettings raw(temp.path(), QSettings::IniFormat);
        raw.setValue("flag_true", "true");
        raw.setValue("flag_false", "false");
        // Only the texts "true" and "false" read as booleans, so "yes" and "1" give nullopt.
        raw.setValue("flag_text", "yes");
        raw.setValue("flag_number", "1");
        raw.setValue("number", "0.25");
        raw.setValue("number_text", "fast");
        // A number followed by other text is rejected as a whole, not cut to 3.
        raw.setValue("number_partial", "3abc");
        raw.setValue("integer", "42");
    }
    Settings settings(temp.path());

    EXPECT_EQ(settings.boolValue("flag_true"), true);
    EXPECT_EQ(settings.boolValue("flag_false"), false);
    EXPECT_EQ(settings.boolValue("flag_text"), std::nullopt);
    EXPECT_EQ(settings.boolValue("flag_number"), std::nullopt);
    EXPECT_EQ(settings.boolValue("missing"), std::nullopt);

    EXPECT_EQ(settings.doubleValue("number"), 0.25);
    EXPECT_EQ(settings.doubleValue("number_text"), std::nullopt);
    EXPECT_EQ(settings.doubleValue("number_partial"), std::nullopt);
    // Boolean text does not read as a number.
    EXPECT_EQ(settings.doubleValue("flag_true"), std::nullopt);
    EXPECT_EQ(settings.intValue("integer"), 42);
    // A decimal value is not taken as an integer.
    EXPECT_EQ(settings.intValue("number"), std::nullopt);
}

TEST(Settings, ValuesReadBackAfterReopening)
{
    test::TempSettings temp;
    {
        Settings settings(temp.path());
        settings.setBool("b", false);
        settings.setDouble("d", 0.1);
        settings.setInt("i", -7);
        // The '=' and ';' characters have meaning in INI syntax, yet the string must come back
        // unchanged.
        settings.setString("s", "text with = and ;");
        // The explicit length of 4 keeps the leading zero byte, which would otherwise end the data
        // at once.
        settings.setData("data", QByteArray("\x00\x01[]", 4));
        // sync() writes the values to disk before this Settings object goes away and the file is
        // reopened below.
        settings.sync();
    }
    Settings settings(temp.path());
    EXPECT_EQ(settings.boolValue("b"), false);
    // The comparison is exact, so 0.1 must be stored at full precision.
    EXPECT_EQ(settings.doubleValue("d"), 0.1);
    EXPECT_EQ(settings.intValue("i"), -7);
    EXPECT_EQ(settings.stringValue("s"), QString("text with = and ;"));
    EXPECT_EQ(settings.dataValue("data"), QByteArray("\x00\x01[]", 4));
    settings.remove("b");
    EXPECT_FALSE(settings.contains("b"));
}

// Views bound to a preference follow it through this announcement.
TEST(Settings, EveryWriteAndRemovalAnnouncesItsKey)
{
    test::TempSettings temp;
    Settings &settings = temp.settings();
    // Each emission's first argument is the key that changed.
    QSignalSpy changes(&settings, &Settings::valueChanged);
    settings.setBool("b", true);
    settings.setDouble("d", 1.5);
    settings.setInt("i", 3);
    settings.setString("s", "text");
    settings.setData("x", QByteArray("\x01"));
    settings.remove("b");
    QStringList keys;
    for (const QList<QVariant> &change : changes)
        keys << change.at(0).toString();
    // The removal of "b" is announced too, so "b" appears twice, in call order.
    EXPECT_EQ(keys, (QStringList{"b", "d", "i", "s", "x", "b"}));
}

} // namespace
} // namespace vellora
