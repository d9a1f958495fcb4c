#pragma once

// Builds the plain-text report of the transcript as it reads after the edit: a header, the
// surviving words in paragraphs, and every surviving word with its time. A pure function of its
// inputs and the given date; any thread.

#include "model/records.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

namespace vellora {

struct TranscriptReportInputs
{
    QList<MediaFile> mediaFiles;
    QHash<QUuid, QList<WordTimestamp>> transcriptions;
    // The buffered effective cuts, timeline seconds. A word is removed when they take more than
    // half of it (isSpanRemoved()).
    QList<RepetitionRegion> cuts;
    QString totalDurationString;
    QString editedDurationString;
};

QString buildEditedTranscriptReport(const TranscriptReportInputs &inputs, const QDateTime &now);

// "[MM:SS.hh]" of a timeline time; hundredths are cut, not rounded.
QString reportTimeTag(double seconds);

} // namespace vellora
