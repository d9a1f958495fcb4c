/*
 * A gtest fixture that builds a view model over private settings, a notification bus and scripted
 * desktop services, then lets tests seed it with media records, word lists and cut regions. Each
 * seeding helper reads the model's current list, changes a copy and sets the whole list back on
 * the media library or the edit session's document. `showEditor` puts a shown transcript pane over
 * that model, and `settle` pumps events so its updates land. The free functions write a one-file
 * project to disk and open it, waiting until it is current.
 */
#include "transcript_fixture.h"

#include "model/edit_session.h"
#include "model/media_library.h"
#include "project/project_file.h"
#include "project/project_store.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QTextCursor>

namespace vellora::test {

TranscriptTest::TranscriptTest()
{
    ViewModelTimings timings;
    // Autosave waits 600 s. Word cuts commit after kCommitDelay (150 ms), which tests can wait
    // out.
    timings.autosaveDelaySeconds = 600;
    timings.wordCutCommitDelay = kCommitDelay;
    m_viewModel =
        std::make_unique<VelloraViewModel>(m_settings.settings(), m_bus, m_desktop, timings);
}

namespace {

MediaFile mediaRecord(const QString &name, double seconds)
{
    MediaFile file;
    file.id = QUuid::createUuid();
    // The URL points under /nonexistent/, so no real file backs the record.
    file.url = QUrl::fromLocalFile(QStringLiteral("/nonexistent/") + name);
    file.name = name;
    file.duration = seconds;
    file.isVideo = false;
    file.creationDate = QDateTime::currentDateTime();
    return file;
}

} // namespace

MediaFile TranscriptTest::appendFile(const QString &name, double seconds)
{
    const MediaFile file = mediaRecord(name, seconds);
    // Each call makes a fresh UUID, so adding the same name twice gives two distinct records.
    QList<MediaFile> files = m_viewModel->media().mediaFiles();
    files.append(file);
    m_viewModel->mediaLibrary().setMediaFiles(files);
    return file;
}

MediaFile TranscriptTest::prependFile(const QString &name, double seconds)
{
    const MediaFile file = mediaRecord(name, seconds);
    QList<MediaFile> files = m_viewModel->media().mediaFiles();
    files.prepend(file);
    m_viewModel->mediaLibrary().setMediaFiles(files);
    return file;
}

QList<WordTimestamp>
TranscriptTest::makeWords(const QStringList &texts, double start, double step, double length)
{
    QList<WordTimestamp> words;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        // With the defaults (start 0, step 0.5, length 0.4), word i spans [0.5i, 0.5i+0.4]; the
        // third word is 1.0 to 1.4. A length above the step makes words overlap.
        const double begin = start + double(i) * step;
        words.append(WordTimestamp{QUuid::createUuid(), texts[i], begin, begin + length});
    }
    return words;
}

QList<WordTimestamp>
TranscriptTest::numberedWords(int count, double start, double step, double length)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << QStringLiteral("w%1").arg(i);
    return makeWords(texts, start, step, length);
}

void TranscriptTest::setWords(const QUuid &fileId, const QList<WordTimestamp> &words)
{
    auto transcriptions = m_viewModel->transcripts().transcriptions();
    // insert replaces any list already held for `fileId`.
    transcriptions.insert(fileId, words);
    m_viewModel->editSession().document().setTranscriptions(transcriptions);
}

void TranscriptTest::addCutRegion(double start, double end)
{
    QList<RepetitionRegion> regions = m_viewModel->cuts().aiEditRegions();
    // Earlier regions are kept, and this code does not check overlap with them.
    regions.append(RepetitionRegion{QUuid::createUuid(), start, end, QStringLiteral("AI cut"), 1});
    m_viewModel->editSession().document().setAiEditRegions(regions);
}

void TranscriptTest::settle()
{
    // Three passes of processEvents; queued timers that are not yet due do not run here.
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::processEvents();
}

std::unique_ptr<TranscriptEditor> TranscriptTest::showEditor(bool nightMode)
{
    auto editor =
        std::make_unique<TranscriptEditor>(*m_viewModel, m_viewModel->editSession(), nightMode);
    editor->resize(520, 700);
    editor->show();
    // EXPECT records a failure without stopping the test, so the editor is still returned.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
    settle();
    return editor;
}

QUrl writeProject(const QString &path,
                  const QUuid &id,
                  double seconds,
                  const QList<WordTimestamp> &words,
                  const QList<RepetitionRegion> &cuts)
{
    ProjectState state;
    state.id = id;
    MediaFile file;
    file.id = QUuid::createUuid();
    // The media URL names missing.m4a beside the project file; nothing here creates it.
    file.url = QUrl::fromLocalFile(QFileInfo(path).dir().filePath("missing.m4a"));
    file.name = "missing.m4a";
    file.duration = seconds;
    file.creationDate = QDateTime::currentDateTime();
    state.mediaFiles = {file};
    state.transcriptions = QHash<QUuid, QList<WordTimestamp>>{{file.id, words}};
    state.aiEditRegions = cuts;
    const Result<QByteArray> bytes =
        serializeProject(makeProjectData(state, QDateTime::currentDateTime()));
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(writeProjectFile(path, *bytes));
    return QUrl::fromLocalFile(path);
}

void openAndWait(VelloraViewModel &model, const QUrl &url)
{
    model.projectStore().loadProjectFromURL(url);
    // This waits up to 20000 ms for the current path to equal `url`. On timeout it only records a
    // failure.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return model.project().currentProjectPath() == std::optional<QUrl>(url); }, 20000));
}

} // namespace vellora::test
