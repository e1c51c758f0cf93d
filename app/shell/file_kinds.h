#pragma once

#include <QString>

#include "shell/home_icons.h"

namespace corvanta {

// The text after the last "." of the name, lower-cased; a name without a dot is its
// own extension.
QString fileExtension(const QString &name);

// Documents and audio files open with the system instead of the detail panel and get
// no thumbnail. A PDF is not one of them: it has a picture-like thumbnail.
bool isDocumentOrAudioName(const QString &name);

// The icon of a file's kind, by its extension.
HomeIcon iconForFileName(const QString &name);

} // namespace corvanta
