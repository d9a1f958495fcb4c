#pragma once

// The layering rules of the source tree, checked by reading every #include: what a folder may
// include decides which library may depend on which, and the build alone cannot see every break
// (a relative include reaches past an include root). The same reading holds the views to the
// services they are handed: only the application's builders call the state object's service
// accessors.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vellora::layout {

struct IncludeViolation
{
    std::string file; // relative to the source root
    int line = 0;
    std::string include; // or the offending line of code
    std::string rule;
};

// `widgetHeaders` names the headers of QtWidgets (and QtOpenGLWidgets), which only the widget
// folders may include.
std::vector<IncludeViolation> checkIncludes(const std::filesystem::path &sourceRoot,
                                            const std::set<std::string> &widgetHeaders);

// The header names found in a Qt module's include folder.
std::set<std::string> headerNamesIn(const std::filesystem::path &moduleDir);

} // namespace vellora::layout
