/*
 * Runs the include checker three ways: over the real source tree, expecting no violation; over a
 * throwaway tree per planted case, expecting exactly one violation on the planted line whose rule
 * text names the expected rule; and over one tree of lawful files, expecting none. The QtWidgets
 * header names come from the folder the build names in VELLORA_QTWIDGETS_DIR and are read for each
 * test. describe turns any violations into the failure message.
 */
#include "include_rules.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vellora::layout {
namespace {

namespace fs = std::filesystem;

// EXPECT rather than ASSERT, so the set is still returned when the folder is missing;
// headerNamesIn then gives an empty set, and bare widget includes such as <QWidget> would go
// unflagged.
std::set<std::string> widgetHeaders()
{
    std::set<std::string> names = headerNamesIn(VELLORA_QTWIDGETS_DIR);
    EXPECT_TRUE(names.contains("QWidget"))
        << "QtWidgets headers not found in " << VELLORA_QTWIDGETS_DIR;
    return names;
}

std::string describe(const std::vector<IncludeViolation> &violations)
{
    // One violation per line as "file:line: include: rule", where include holds the offending code
    // line for the call rules.
    std::ostringstream text;
    for (const IncludeViolation &v : violations) {
        text << v.file << ":" << v.line << ": " << v.include << ": " << v.rule << "\n";
    }
    return text.str();
}

TEST(IncludeRules, TheSourceTreeKeepsItsLayers)
{
    // An empty list passes; otherwise every violation is printed.
    const auto violations = checkIncludes(VELLORA_SOURCE_DIR, widgetHeaders());
    EXPECT_TRUE(violations.empty()) << describe(violations);
}

// Each line, planted in a throwaway tree, breaks one rule; the checker must name it, and a
// lawful include in the same file must pass.
TEST(IncludeRules, EachBrokenRuleIsFound)
{
    struct Case
    {
        const char *file;
        const char *include;
        const char *rule;
    };
    // Each rule field is matched as a substring of the reported rule text. Folders decide the
    // branch: project/a.cpp calling editSession().setTranscriptions is not a view, so it skips the
    // service rule and reaches the setter rule. "../app/b.h" from app still counts, because any
    // ".." is reported.
    const Case cases[] = {
        {"model/a.cpp", "#include \"../editor/theme.h\"", "relative"},
        {"app/a.cpp", "#include \"../app/b.h\"", "relative"},
        {"project/a.cpp", "#include <libavformat/avformat.h>", "library header"},
        {"app/a.cpp", "#include <mpv/client.h>", "library header"},
        {"transcription/a.cpp", "#include <pocketsphinx.h>", "library header"},
        {"cloud/a.cpp", "#include <libsecret/secret.h>", "library header"},
        {"model/a.h", "#include <QWidget>", "QtWidgets"},
        {"project/a.cpp", "#include <QtWidgets/QLabel>", "QtWidgets"},
        {"cloud/a.cpp", "#include <QMessageBox>", "QtWidgets"},
        {"editor/a.cpp", "#include \"app/main_window.h\"", "view above"},
        {"preview/a.cpp", "#include \"app/symbol_icons.h\"", "view above"},
        {"widgets/a.cpp", "#include \"editor/theme.h\"", "view above"},
        {"model/a.cpp", "#include \"editor/theme.h\"", "includes a view"},
        {"editor/a.cpp", "    m_model.editSession().seekToTime(0);", "reaches a service"},
        {"app/a.h", "    new Menu(viewModel->projectStore(), this);", "reaches a service"},
        {"preview/a.cpp", "x = f(m_viewModel.mediaLibrary());", "reaches a service"},
        {"app/a.cpp", "        edits.setSilenceRegions({});", "assigned outside"},
        {"editor/a.cpp", "    m_edits->setAiEditRegions(regions);", "assigned outside"},
        {"project/a.cpp", "    m_model.editSession().setTranscriptions(words);",
         "assigned outside"},
        {"cloud/a.cpp", "    session.setGapRegions({});", "assigned outside"},
        {"model/a.cpp", "#include \"project/project_store.h\"", "above it (project)"},
        {"model/a.h", "#include \"cloud/cloud_state.h\"", "above it (cloud)"},
        {"model/a.cpp", "#include \"transcription/transcription_state.h\"",
         "above it (transcription)"},
        {"media/a.cpp", "#include \"model/records.h\"", "above it (model)"},
        {"widgets/a.cpp", "#include \"model/records.h\"", "above it (model)"},
        {"model/a.cpp", "#include \"state/vellora_view_model.h\"", "below the state object"},
        {"project/a.cpp", "#include \"state/vellora_view_model.h\"", "below the state object"},
        {"cloud/a.h", "#include \"state/vellora_view_model.h\"", "below the state object"},
        {"transcription/a.cpp", "#include \"state/vellora_view_model.h\"",
         "below the state object"},
        {"cloud/a.cpp", "#include \"transcription/transcription_state.h\"",
         "its peer (transcription)"},
        {"cloud/a.h", "#include \"transcription/transcription_service.h\"",
         "its peer (transcription)"},
        {"transcription/a.cpp", "#include \"cloud/cloud_service.h\"", "its peer (cloud)"},
        {"transcription/a.h", "#include \"cloud/cloud_state.h\"", "its peer (cloud)"},
        {"state/a.cpp", "#include \"editor/theme.h\"", "includes a view"},
        {"state/a.cpp", "#include <QWidget>", "QtWidgets"},
    };
    const std::set<std::string> widgets = widgetHeaders();
    for (const Case &c : cases) {
        // A fresh directory per case keeps earlier planted files out of later scans.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const fs::path root = dir.path().toStdString();
        fs::create_directories((root / c.file).parent_path());
        std::ofstream(root / c.file) << "#include <QString>\n#include \"platform/log.h\"\n"
                                     << c.include << "\n";
        const auto violations = checkIncludes(root, widgets);
        // Exactly one violation also proves that the rules do not stack. For model including
        // editor/theme.h, the "includes a view" branch returns before the level check.
        ASSERT_EQ(violations.size(), 1u) << c.file << ": " << c.include << "\n"
                                         << describe(violations);
        EXPECT_EQ(violations[0].line, 3);
        EXPECT_NE(violations[0].rule.find(c.rule), std::string::npos) << violations[0].rule;
    }
}

// The wrappers themselves may include what they wrap, and the views the widgets below them. The
// window builds its views with the services it reaches through the state object, the state object
// includes the services it composes, and a view calls the services it was handed.
TEST(IncludeRules, LawfulIncludesPass)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path().toStdString();
    // media/ff/a.h counts as media, because only the first path component names the folder.
    // project and transcription share level 3, so project/c.cpp may include either one.
    // transcription/c.cpp uses only the shared server headers. app/main_window.cpp is a view
    // builder, project is not a view, model/edit_document.cpp owns the setters, and lines starting
    // with // are skipped.
    const std::pair<const char *, const char *> files[] = {
        {"media/ff/a.h", "#include <libavcodec/avcodec.h>"},
        {"preview/a.cpp", "#include <mpv/render_gl.h>\n#include \"widgets/symbol_icons.h\""},
        {"speech/a.cpp", "#include <pocketsphinx.h>"},
        {"platform/a.cpp", "#include <libsecret/secret.h>"},
        {"app/a.cpp", "#include <QWidget>\n#include \"editor/theme.h\"\n#include \"app/b.h\""},
        {"editor/a.cpp", "#include \"model/records.h\"\n#include \"widgets/appearance.h\""},
        {"model/a.cpp", "#include <QUndoStack>\n#include \"platform/log.h\""},
        {"state/a.cpp", "#include \"project/project_store.h\"\n#include \"model/edit_session.h\""},
        {"project/c.cpp",
         "#include \"cloud/cloud_client.h\"\n#include \"transcription/transcription_state.h\""},
        {"transcription/c.cpp",
         "#include \"cloud/cloud_client.h\"\n#include \"cloud/account_key_store.h\"\n"
         "#include \"cloud/service_addresses.h\""},
        {"app/c.cpp", "#include \"state/vellora_view_model.h\"\n#include \"model/records.h\""},
        {"app/main_window.cpp", "    m_bar = new TopBar(m_viewModel, m_viewModel.editSession());"},
        {"project/b.cpp", "    m_model.editSession().undoCuts();"},
        {"model/edit_document.cpp", "    m_document.setAiEditRegions(std::move(regions));"},
        {"app/b.cpp", "    // edits.setSilenceRegions({}) would make no undo step"},
        {"editor/b.cpp", "    m_edits.seekToTime(m_model.media().totalDuration());\n"
                         "    // m_model.editSession() is not called here"},
    };
    for (const auto &[file, text] : files) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text << "\n";
    }
    // One scan covers every file, so a lawful file that broke a rule would show up among the
    // others.
    const auto violations = checkIncludes(root, widgetHeaders());
    EXPECT_TRUE(violations.empty()) << describe(violations);
}

} // namespace
} // namespace vellora::layout
