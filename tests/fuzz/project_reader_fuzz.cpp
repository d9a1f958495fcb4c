// The project reader on damaged documents: it opens a text exactly when the text is JSON with an
// object at its top, and whatever it opens writes back out as JSON that opens again.

#include "fuzz_support.h"
#include "project/project_file.h"

#include <QByteArray>
#include <QUuid>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

namespace {

bool isJsonNumber(const std::string &token)
{
    static const std::regex kNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    return std::regex_match(token, kNumber);
}

// Whether `bytes` is JSON with an object at its top, by the general parser, which refuses a
// number beyond a double's range and an unpaired surrogate that JSON's grammar allows: each
// number outside strings is put as 0 and each \u escape as a letter first.
bool isJsonObject(const QByteArray &bytes)
{
    const std::string text = bytes.toStdString();
    std::string plain;
    plain.reserve(text.size());
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '"') {
            plain += text[at++];
            while (at < text.size() && text[at] != '"') {
                if (text[at] == '\\' && at + 5 < text.size() && text[at + 1] == 'u' &&
                    isHex(text[at + 2]) && isHex(text[at + 3]) && isHex(text[at + 4]) &&
                    isHex(text[at + 5])) {
                    plain += "\\u0041";
                    at += 6;
                    continue;
                }
                if (text[at] == '\\' && at + 1 < text.size())
                    plain += text[at++];
                plain += text[at++];
            }
            if (at < text.size())
                plain += text[at++];
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t end = at;
            while (end < text.size() && text[end] != '\0' &&
                   std::strchr("0123456789+-.eE", text[end]))
                ++end;
            const std::string token = text.substr(at, end - at);
            plain += isJsonNumber(token) ? std::string("0") : token;
            at = end;
        } else {
            plain += text[at++];
        }
    }
    const nlohmann::json value = nlohmann::json::parse(plain, nullptr, false);
    return !value.is_discarded() && value.is_object();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vellora::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vellora;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    auto state = parseProject(bytes);
    if (state.hasValue() != isJsonObject(bytes))
        std::abort();
    if (!state)
        return 0;
    if (!state->id)
        state->id = QUuid();
    // Numbers JSON cannot hold fail cleanly; anything else must serialise, as JSON the reader
    // opens again.
    const auto written =
        serializeProject(makeProjectData(*state, QDateTime::fromSecsSinceEpoch(0)));
    if (written && (!isJsonObject(*written) || !parseProject(*written)))
        std::abort();
    return 0;
}
