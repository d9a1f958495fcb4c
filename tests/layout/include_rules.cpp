#include "include_rules.h"

#include <array>
#include <fstream>
#include <map>
#include <regex>
#include <string_view>

namespace vellora::layout {
namespace {

namespace fs = std::filesystem;

// A C library's headers belong to the one folder that wraps it.
struct LibraryHome
{
    std::string_view prefix;
    std::string_view folder;
};
constexpr std::array kLibraryHomes{
    LibraryHome{"libavformat/", "media"},  LibraryHome{"libavcodec/", "media"},
    LibraryHome{"libavutil/", "media"},    LibraryHome{"libavfilter/", "media"},
    LibraryHome{"libavdevice/", "media"},  LibraryHome{"libswresample/", "media"},
    LibraryHome{"libswscale/", "media"},   LibraryHome{"mpv/", "preview"},
    LibraryHome{"pocketsphinx", "speech"}, LibraryHome{"sphinxbase/", "speech"},
    LibraryHome{"libsecret/", "platform"},
};

// Folders below the widgets: the engines and the core run without a window system.
const std::set<std::string> kWindowlessFolders{"platform",      "media",   "speech", "model",
                                               "transcription", "project", "cloud",  "state"};
const std::set<std::string> kViewFolders{"editor", "preview", "app"};

// The order of the folders, lowest first: a folder includes its own headers and those of folders
// below it, never one above. The services share a level and may include one another's records;
// the state object composes them from above and hands each one what it uses, so no service
// includes it. A folder not named here is held by the rules above only.
const std::map<std::string, int, std::less<>> kFolderLevels{
    {"platform", 0}, {"media", 1},         {"speech", 1},  {"widgets", 1},
    {"model", 2},    {"transcription", 3}, {"project", 3}, {"cloud", 3},
    {"state", 4},    {"editor", 5},        {"preview", 5}, {"app", 6},
};

// Cloud and transcription are peers that reach each other only through what the state object
// hands them. Transcription shares the cloud's road to the maker's servers (the client, the
// account's key, the addresses), nothing of its state or its operations.
const std::set<std::string, std::less<>> kSharedServerHeaders{
    "cloud/cloud_client.h", "cloud/account_key_store.h", "cloud/service_addresses.h"};

bool reachesPeer(const std::string &folder, const std::string &target, const std::string &include)
{
    return (folder == "cloud" && target == "transcription") ||
           (folder == "transcription" && target == "cloud" &&
            !kSharedServerHeaders.contains(include));
}

int levelOf(const std::string &folder)
{
    const auto found = kFolderLevels.find(folder);
    return found == kFolderLevels.end() ? -1 : found->second;
}

// The state object's services: a view is handed the ones it calls when it is built, so only the
// application's builders reach them through the state object.
constexpr std::array<std::string_view, 6> kServiceAccessors{
    "editSession()",          "cloudService()", "exportService()",
    "transcriptionService()", "projectStore()", "mediaLibrary()"};
const std::set<std::string> kViewBuilders{"app/main_window.cpp", "app/vellora_app.cpp"};

// The setters of the document's parts: only the edit document's own operations call them, so every
// change of the document is one of its named operations.
constexpr std::array<std::string_view, 4> kDocumentSetters{
    "setAiEditRegions(", "setSilenceRegions(", "setTranscriptions(", "setGapRegions("};
const std::set<std::string> kDocumentOwners{"model/edit_document.h", "model/edit_document.cpp"};

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

std::string firstComponent(const std::string &path)
{
    return path.substr(0, path.find('/'));
}

void checkOne(const std::string &folder,
              const std::string &relativeFile,
              int line,
              const std::string &include,
              bool angled,
              const std::set<std::string> &widgetHeaders,
              std::vector<IncludeViolation> &out)
{
    auto report = [&](std::string rule) {
        out.push_back({relativeFile, line, include, std::move(rule)});
    };
    if (!angled) {
        if (include.find("..") != std::string::npos) {
            report("a relative include reaches across folders");
            return;
        }
        const std::string target = firstComponent(include);
        if ((kViewFolders.contains(folder) && folder != "app" && target == "app") ||
            (folder == "widgets" && kViewFolders.contains(target))) {
            report("a folder includes a view above it");
        }
        if (kWindowlessFolders.contains(folder) &&
            (kViewFolders.contains(target) || target == "widgets")) {
            report("an engine or the core includes a view");
            return;
        }
        const int from = levelOf(folder);
        const int to = levelOf(target);
        if (from >= 0 && to > from && !kViewFolders.contains(target)) {
            report(target == "state" ? "a folder below the state object includes it"
                                     : "a folder includes one above it (" + target + ")");
        }
        if (reachesPeer(folder, target, include))
            report("a service includes its peer (" + target + ")");
        return;
    }
    for (const LibraryHome &home : kLibraryHomes) {
        if (startsWith(include, home.prefix) && folder != home.folder) {
            report("a library header outside the folder that wraps it (" +
                   std::string(home.folder) + ")");
            return;
        }
    }
    if (kWindowlessFolders.contains(folder)) {
        const std::string module = firstComponent(include);
        const std::string name = include.substr(include.rfind('/') + 1);
        if (module == "QtWidgets" || module == "QtOpenGLWidgets" ||
            (include.find('/') == std::string::npos && widgetHeaders.contains(name))) {
            report("QtWidgets below the views");
        }
    }
}

// Whether a line of code (not a comment) calls one of `names` on an object.
template <std::size_t N>
bool callsOnObject(const std::string &text, const std::array<std::string_view, N> &names)
{
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos || text.compare(start, 2, "//") == 0) {
        return false;
    }
    for (const std::string_view accessor : names) {
        for (auto at = text.find(accessor); at != std::string::npos;
             at = text.find(accessor, at + 1)) {
            if ((at >= 1 && text[at - 1] == '.') ||
                (at >= 2 && text.compare(at - 2, 2, "->") == 0)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::set<std::string> headerNamesIn(const fs::path &moduleDir)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(moduleDir, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::vector<IncludeViolation> checkIncludes(const fs::path &sourceRoot,
                                            const std::set<std::string> &widgetHeaders)
{
    static const std::regex includeLine(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<IncludeViolation> violations;
    for (const auto &entry : fs::recursive_directory_iterator(sourceRoot)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) {
            continue;
        }
        const std::string relativeFile = fs::relative(entry.path(), sourceRoot).generic_string();
        const std::string folder = firstComponent(relativeFile);
        std::ifstream in(entry.path());
        std::string text;
        for (int line = 1; std::getline(in, text); ++line) {
            std::smatch match;
            if (std::regex_search(text, match, includeLine)) {
                checkOne(folder, relativeFile, line, match[2].str(), match[1].str() == "<",
                         widgetHeaders, violations);
            } else if (kViewFolders.contains(folder) && !kViewBuilders.contains(relativeFile) &&
                       callsOnObject(text, kServiceAccessors)) {
                violations.push_back({relativeFile, line, text,
                                      "a view reaches a service through the state object"});
            } else if (!kDocumentOwners.contains(relativeFile) &&
                       callsOnObject(text, kDocumentSetters)) {
                violations.push_back({relativeFile, line, text,
                                      "a document part is assigned outside the edit document"});
            }
        }
    }
    return violations;
}

} // namespace vellora::layout
