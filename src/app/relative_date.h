#pragma once

// Phrases such as "5 minutes ago" or "in 2 days" for a date relative to now, with full unit
// names and numerals, for the rows of the projects sidebar. Pure; any thread.

#include <QDateTime>
#include <QString>

namespace vellora {

// `date` as seen from `now`: the largest calendar unit (year, month, week, day, hour, minute,
// second) of which at least one whole one lies between them, "1 minute ago" in the singular.
// Less than a second apart reads "now".
QString relativeDateText(const QDateTime &date, const QDateTime &now);

// Whole seconds from `now` until relativeDateText(date, ·) may read differently, at least 1:
// every second under a minute, at the turn of the minute under an hour, of the hour beyond.
qint64 secondsUntilRelativeDateChanges(const QDateTime &date, const QDateTime &now);

} // namespace vellora
