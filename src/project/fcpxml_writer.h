#pragma once

// Writes the edit as an FCPXML 1.8 timeline for Final Cut Pro and DaVinci Resolve: one format,
// one asset per media file, and one clip per kept piece on the spine. Pure functions over the
// plain description of the edit; any thread.

#include "project/timeline_document.h"

#include <QString>
#include <QUuid>

namespace vellora {

enum class NtscRate { None, Rate23976, Rate2997, Rate5994 };

// The document's frame rate and time units, from the reference track (the first video file's,
// else the first file's, first video track).
struct FcpxmlRate
{
    // The reference track's nominal rate, or 30.
    float rate = 30;
    NtscRate ntsc = NtscRate::None;
    // Units per second: every time is written as count/timebase s.
    qint64 timebase = 30;
    // The frame grid the media export renders on, and the units in one frame of it.
    FrameRate grid{30, 1};
    qint64 unitsPerFrame = 1;
    bool hasReferenceTrack = false;
    QString frameDuration = QStringLiteral("1/30s");
    double width = 1920;
    double height = 1080;

    bool isNtsc() const { return ntsc != NtscRate::None; }
};

NtscRate ntscRateOf(float rate);
FcpxmlRate fcpxmlRate(const QList<TimelineMedia> &media);

// Seconds of the edited timeline in the document's units at `fps`.
qint64 calculateSequenceDuration(double seconds, float fps);

// The document text; empty when there is no media file. Each asset starts at its file's start
// timecode; the two identifiers name the event and the project.
QString generateFcpxmlDocument(const TimelineDocumentInputs &inputs,
                               const QUuid &eventUid,
                               const QUuid &projectUid);

} // namespace vellora
