/*
 * Words a time span between two dates. It orders the dates so the span runs forwards and remembers
 * the direction. It measures years and months by the calendar and weeks, days, hours and minutes
 * by fixed counts of seconds, then uses the largest unit that fits.
 * secondsUntilRelativeDateChanges tells callers how long the current phrase stays true.
 */
#include "app/relative_date.h"

#include "platform/texts.h"

#include <cstddef>
#include <cstdlib>

namespace vellora {

namespace {

// Whole calendar months from `from` to `to` (to >= from).
qint64 wholeMonths(const QDateTime &from, const QDateTime &to)
{
    const QDate a = from.date();
    const QDate b = to.date();
    // Counting by month fields can overshoot by one. Jan 31 10:00 to Feb 28 09:00 counts 1, but
    // Qt's addMonths clamps to Feb 28 10:00, which is later than the end, so the result is 0.
    qint64 months = (b.year() - a.year()) * 12 + (b.month() - a.month());
    if (months > 0 && from.addMonths(static_cast<int>(months)) > to)
        --months;
    return months;
}

enum class Unit { second, minute, hour, day, week, month, year };

QString phrase(qint64 count, Unit unit, bool past)
{
    // One text per unit and direction, so that each takes its own plural form.
    static constexpr const char *kPast[] = {
        "%n second(s) ago", "%n minute(s) ago", "%n hour(s) ago", "%n day(s) ago",
        "%n week(s) ago",   "%n month(s) ago",  "%n year(s) ago"};
    static constexpr const char *kFuture[] = {
        "in %n second(s)", "in %n minute(s)", "in %n hour(s)", "in %n day(s)",
        "in %n week(s)",   "in %n month(s)",  "in %n year(s)"};
    const auto index = static_cast<std::size_t>(unit);
    return Texts::countText(past ? kPast[index] : kFuture[index], count);
}

} // namespace

QString relativeDateText(const QDateTime &date, const QDateTime &now)
{
    const bool past = date <= now;
    const QDateTime from = past ? date : now;
    const QDateTime to = past ? now : date;

    const qint64 seconds = from.secsTo(to);
    if (seconds < 1)
        return QStringLiteral("now");

    const qint64 months = wholeMonths(from, to);
    if (months >= 12)
        return phrase(months / 12, Unit::year, past);
    if (months >= 1)
        return phrase(months, Unit::month, past);
    // Days are whole 86400-second spans, not calendar days. Six days and 23 hours reads "6 days",
    // not "1 week".
    const qint64 days = seconds / 86400;
    if (days >= 7)
        return phrase(days / 7, Unit::week, past);
    if (days >= 1)
        return phrase(days, Unit::day, past);
    if (seconds >= 3600)
        return phrase(seconds / 3600, Unit::hour, past);
    if (seconds >= 60)
        return phrase(seconds / 60, Unit::minute, past);
    return phrase(seconds, Unit::second, past);
}

qint64 secondsUntilRelativeDateChanges(const QDateTime &date, const QDateTime &now)
{
    // Example: 125 seconds apart reads "2 minutes" for 55 more seconds. At 7300 seconds apart, the
    // next check is 3500 seconds away.
    const qint64 apart = std::abs(date.secsTo(now));
    if (apart < 60)
        return 1;
    if (apart < 3600)
        return 60 - apart % 60;
    // Days and longer change at the turn of an hour at the latest.
    return 3600 - apart % 3600;
}

} // namespace vellora
