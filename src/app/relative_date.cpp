#include "app/relative_date.h"

namespace vellora {

namespace {

// Whole calendar months from `from` to `to` (to >= from).
qint64 wholeMonths(const QDateTime &from, const QDateTime &to)
{
    const QDate a = from.date();
    const QDate b = to.date();
    qint64 months = (b.year() - a.year()) * 12 + (b.month() - a.month());
    if (months > 0 && from.addMonths(static_cast<int>(months)) > to)
        --months;
    return months;
}

QString phrase(qint64 count, const char *unit, bool past)
{
    const QString units =
        count == 1 ? QString::fromLatin1(unit) : QString::fromLatin1(unit) + QLatin1Char('s');
    const QString amount = QString::number(count) + QLatin1Char(' ') + units;
    return past ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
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
        return phrase(months / 12, "year", past);
    if (months >= 1)
        return phrase(months, "month", past);
    const qint64 days = seconds / 86400;
    if (days >= 7)
        return phrase(days / 7, "week", past);
    if (days >= 1)
        return phrase(days, "day", past);
    if (seconds >= 3600)
        return phrase(seconds / 3600, "hour", past);
    if (seconds >= 60)
        return phrase(seconds / 60, "minute", past);
    return phrase(seconds, "second", past);
}

} // namespace vellora
