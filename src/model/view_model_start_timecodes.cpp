// The start-timecode reads of the media files: operations of VelloraViewModel. Main thread.

#include "model/vellora_view_model.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/export_service.h"
#include "project/start_timecode_probe.h"

#include <utility>

namespace vellora {

bool VelloraViewModel::isReadingStartTimecodes() const
{
    return !m_timecodeReads.isEmpty();
}

bool VelloraViewModel::isReadingStartTimecode(const QUuid &fileId) const
{
    return m_timecodeReads.contains(fileId);
}

void VelloraViewModel::followStartTimecodeReads(const QSet<QUuid> &previousIds)
{
    QSet<QUuid> currentIds;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles))
        currentIds.insert(file.id);
    // A file that left (removed, or its project closed) stops its read, and a result still on
    // its way finds no read to belong to.
    for (auto it = m_timecodeReads.begin(); it != m_timecodeReads.end();) {
        if (currentIds.contains(it.key())) {
            ++it;
            continue;
        }
        it.value()->stop();
        it = m_timecodeReads.erase(it);
    }
    m_exportService->startTimecodeReadsChanged();

    const QString configured =
        m_settings.stringValue(QString::fromLatin1(settings_key::kFfprobePath)).value_or(QString());
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles)) {
        // A file that could not be read when it came has no facts to hold a timecode.
        if (previousIds.contains(file.id) || m_timecodeReads.contains(file.id) || !file.facts ||
            file.facts->startTimecode || !file.url.isLocalFile())
            continue;
        auto read = std::make_shared<StartTimecodeRead>();
        m_timecodeReads.insert(file.id, read);
        m_tasks.run(
            [read, configured, path = file.url.toLocalFile(),
             name = file.name](std::stop_token scopeStop) {
                std::stop_callback onScopeStop(scopeStop, [read] { read->stop(); });
                read->finish(readStartTimecode(resolveFfprobeProgram(configured), path, name,
                                               read->stopToken()));
                return read->timecode();
            },
            [this, read, id = file.id](std::optional<QString> timecode) {
                finishStartTimecodeRead(id, read, std::move(timecode));
            });
    }
}

void VelloraViewModel::finishStartTimecodeRead(const QUuid &fileId,
                                               const std::shared_ptr<StartTimecodeRead> &read,
                                               std::optional<QString> timecode)
{
    if (m_timecodeReads.value(fileId) != read)
        return;
    m_timecodeReads.remove(fileId);
    if (timecode) {
        for (MediaFile &file : m_media.m_mediaFiles) {
            if (file.id != fileId || !file.facts)
                continue;
            file.facts->startTimecode = std::move(timecode);
            announce(m_media);
            break;
        }
    }
    m_exportService->startTimecodeReadsChanged();
}

} // namespace vellora
