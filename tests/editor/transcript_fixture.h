#pragma once

// A state object with private settings and a short word-cut commit delay, media records and
// word lists, and a shown pane over them. Main thread.

#include "editor/transcript_editor.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcript_driving.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace vellora::test {

// A project file at `path` holding `words` over one media file of `seconds`, and `cuts`.
QUrl writeProject(const QString &path,
                  const QUuid &id,
                  double seconds,
                  const QList<WordTimestamp> &words,
                  const QList<RepetitionRegion> &cuts = {});
// Opens the project at `url` and waits until it is the open project.
void openAndWait(VelloraViewModel &model, const QUrl &url);

class TranscriptTest : public ::testing::Test
{
protected:
    static constexpr std::chrono::milliseconds kCommitDelay{150};

    TranscriptTest();

    // Appends a media file of `seconds` to the media list and the timeline.
    MediaFile appendFile(const QString &name, double seconds);
    // Puts `file` first in the media list, the way an import of an earlier recording does.
    MediaFile prependFile(const QString &name, double seconds);
    // Words with the given texts, each `length` long, starting `step` apart from `start`.
    static QList<WordTimestamp>
    makeWords(const QStringList &texts, double start = 0, double step = 0.5, double length = 0.4);
    // `count` words "w0", "w1", ... as above.
    static QList<WordTimestamp>
    numberedWords(int count, double start = 0, double step = 0.5, double length = 0.4);
    void setWords(const QUuid &fileId, const QList<WordTimestamp> &words);
    // Cuts region [start, end] of the timeline, as an applied edit would.
    void addCutRegion(double start, double end);

    // Lets the views run their coalesced update passes.
    static void settle();

    // A shown pane over the state object.
    std::unique_ptr<TranscriptEditor> showEditor(bool nightMode = false);

    TempSettings m_settings;
    NotificationBus m_bus;
    ScriptedDesktopServices m_desktop;
    std::unique_ptr<VelloraViewModel> m_viewModel;
};

} // namespace vellora::test
