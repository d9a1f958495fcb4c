#pragma once

// Probing a media file's facts once, when it enters the project. Any thread.

#include "model/records.h"

#include <QUrl>

#include <optional>

namespace vellora {

struct MediaProbe;

// The facts of the local file at `url`, from one open of the file; absent when it cannot be read.
std::optional<MediaFacts> probeMediaFacts(const QUrl &url);

// The facts an import's probe of the file holds.
MediaFacts mediaFactsFrom(const MediaProbe &probe);

} // namespace vellora
