#pragma once

// The addresses of the maker's service, read from the settings each time they are needed: the
// API server (requests go under its path "/api") and the account dashboard. Only https is
// accepted, except http on the loopback addresses 127.0.0.1 and ::1; any other value counts as
// the default and is logged. Main thread, like the settings it reads.

#include <QString>

#include <optional>

namespace vellora {

class Settings;

namespace settings_key {
inline constexpr char kApiBaseUrl[] = "vellora_api_base_url";
inline constexpr char kDashboardBaseUrl[] = "vellora_dashboard_base_url";
} // namespace settings_key

inline constexpr char kDefaultApiBaseUrl[] = "https://api.vellora.app";
inline constexpr char kDefaultDashboardBaseUrl[] = "https://vellora.app";

// The scheme, host and port of `value` without a trailing slash, or none when the value is not
// an acceptable base address (another scheme, plain http off loopback, a path, query, fragment
// or user name).
std::optional<QString> acceptedBaseAddress(const QString &value);

// The API server's base address, without "/api".
QString apiServerBaseUrl(const Settings &settings);
// The account dashboard's base address; also the website the authorisation message names.
QString dashboardBaseUrl(const Settings &settings);

} // namespace vellora
