#pragma once

// The edit of the open project, in its four parts: the tables that follow from the edit, the
// transport, the edit document with its undo history and word-cut queue, and the loudness
// analysis. Owns and wires them; callers reach the part they use. A service of the state object,
// owned by VelloraViewModel. Main thread.

#include "model/edit_document.h"
#include "model/edit_tables.h"
#include "model/loudness_analysis.h"
#include "model/transport.h"

#include <chrono>

namespace vellora {

class Announcements;
class CutState;
class MediaState;
class NotificationBus;
class PlaybackState;
class Settings;
class TranscriptState;

class EditSession
{
public:
    // What the parts work with, handed in by the façade that owns the session; all of it
    // outlives the session.
    struct Dependencies
    {
        MediaState &media;
        TranscriptState &transcripts;
        CutState &cuts;
        PlaybackState &playback;
        Announcements &announcements;
        Settings &settings;
        NotificationBus &notificationBus;
        // How long the edited length waits for further changes before it is worked out again,
        // and word-cut requests for the next one before they are applied.
        std::chrono::milliseconds editedDurationDebounce{200};
        std::chrono::milliseconds wordCutCommitDelay{1500};
    };

    explicit EditSession(const Dependencies &uses);
    EditSession(const EditSession &) = delete;
    EditSession &operator=(const EditSession &) = delete;
    ~EditSession();

    EditTables &tables() { return m_tables; }
    Transport &transport() { return m_transport; }
    EditDocument &document() { return m_document; }
    WordCutQueue &wordCuts() { return m_document.wordCuts(); }
    LoudnessAnalysis &loudness() { return m_loudness; }

private:
    // In the order each needs the ones before; they go in reverse.
    EditTables m_tables;
    Transport m_transport;
    EditDocument m_document;
    LoudnessAnalysis m_loudness;
};

} // namespace vellora
