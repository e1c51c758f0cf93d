#pragma once

#include <string>

namespace corvanta::thumbnailer {

struct JobResult {
    bool ok = false;
    std::string bytes; // the encoded image when ok
    std::string error; // one line when not ok
};

// Locks libvips down for outside input: unhardened loaders blocked, one thread, no
// operation cache.
void setUpImageLibrary();

// The photo step: a JPEG (quality 85, sRGB, upright, no metadata) whose longer side is
// `size`. The file's extension picks the decoder, as the app's photo step expects.
JobResult makePhotoThumbnail(const std::string &path, int size);

// The document step: a PNG of the same size, the first page of a PDF or any image
// libvips recognises by content.
JobResult makeContentPreview(const std::string &path, int size);

} // namespace corvanta::thumbnailer
