#include "model/edit_session.h"

namespace vellora {

EditSession::EditSession(const Dependencies &uses)
    : m_tables({uses.media, uses.transcripts, uses.cuts, uses.announcements,
                uses.editedDurationDebounce}),
      m_transport({uses.playback, uses.media, m_tables, uses.announcements, uses.settings,
                   uses.notificationBus}),
      m_document({uses.transcripts, uses.cuts, uses.media, m_tables, m_transport,
                  uses.announcements, uses.settings, uses.notificationBus,
                  uses.wordCutCommitDelay}),
      m_loudness({uses.media, uses.cuts, m_document, m_tables, uses.announcements})
{
    // Every reader of the effective cuts reads the edit as the user made it: the word cuts
    // waiting for their batch go in first, and the edited length follows them at once.
    m_tables.setBringInWaitingEdits([this] {
        m_document.wordCuts().applyNow();
        m_tables.settleEditedDuration();
    });
}

EditSession::~EditSession()
{
    // The document goes before the tables: nothing read while the parts go may reach it.
    m_tables.setBringInWaitingEdits({});
}

} // namespace vellora
