#include "cloud/service_addresses.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(ServiceAddresses, AcceptsHttpsAndLoopbackHttpOnly)
{
    struct Case
    {
        const char *value;
        std::optional<QString> accepted;
    };
    const Case cases[] = {
        {"https://api.vellora.app", QStringLiteral("https://api.vellora.app")},
        {"https://api.vellora.app/", QStringLiteral("https://api.vellora.app")},
        {"https://staging.vellora.app:8443", QStringLiteral("https://staging.vellora.app:8443")},
        {"http://127.0.0.1:5123", QStringLiteral("http://127.0.0.1:5123")},
        {"http://[::1]:5123", QStringLiteral("http://[::1]:5123")},
        {"http://api.vellora.app", std::nullopt},
        {"http://localhost:5123", std::nullopt},
        {"http://127.0.0.2", std::nullopt},
        {"ftp://api.vellora.app", std::nullopt},
        {"https://api.vellora.app/api", std::nullopt},
        {"https://api.vellora.app?x=1", std::nullopt},
        {"https://user@api.vellora.app", std::nullopt},
        {"api.vellora.app", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(acceptedBaseAddress(QString::fromUtf8(c.value)), c.accepted);
    }
}

TEST(ServiceAddresses, DefaultsAndRejectedValuesFallBackWithALogLine)
{
    test::TempSettings temp;
    EXPECT_EQ(apiServerBaseUrl(temp.settings()), QStringLiteral("https://api.vellora.app"));
    EXPECT_EQ(dashboardBaseUrl(temp.settings()), QStringLiteral("https://vellora.app"));

    temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl),
                              QStringLiteral("http://127.0.0.1:9000"));
    EXPECT_EQ(apiServerBaseUrl(temp.settings()), QStringLiteral("http://127.0.0.1:9000"));

    test::LogCapture log;
    temp.settings().setString(QLatin1String(settings_key::kDashboardBaseUrl),
                              QStringLiteral("http://evil.example"));
    EXPECT_EQ(dashboardBaseUrl(temp.settings()), QStringLiteral("https://vellora.app"));
    EXPECT_TRUE(log.contains(QStringLiteral("Ignoring vellora_dashboard_base_url")));
}

TEST(ServiceAddresses, ARejectedValueIsLoggedWithoutCredentialsOrKeys)
{
    struct Case
    {
        const char *value;
        const char *logged; // none: the value is not shown
    };
    const Case cases[] = {
        {"https://ann:pa55word@api.example/?api_key=k3y#k3y", "\"https://api.example/\""},
        {"http://ann:pa55word@evil.example:8080/x", "\"http://evil.example:8080/x\""},
        {"ann:pa55word@api.example", nullptr},
    };
    test::TempSettings temp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        test::LogCapture log;
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl),
                                  QString::fromUtf8(c.value));
        EXPECT_EQ(apiServerBaseUrl(temp.settings()), QLatin1String(kDefaultApiBaseUrl));
        ASSERT_TRUE(log.contains(QStringLiteral("Ignoring vellora_api_base_url")));
        EXPECT_FALSE(log.contains(QStringLiteral("pa55word")));
        EXPECT_FALSE(log.contains(QStringLiteral("ann")));
        EXPECT_FALSE(log.contains(QStringLiteral("k3y")));
        if (c.logged) {
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged)));
        }
    }
}

} // namespace
} // namespace vellora
