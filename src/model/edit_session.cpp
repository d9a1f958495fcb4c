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
{}

EditSession::~EditSession() = default;

} // namespace vellora
