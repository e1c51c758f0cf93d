/*
 * Turns one file into a thumbnail held in memory. Photos are routed by extension and documents by
 * their first bytes, to libvips directly or to Qt, Exiv2 or poppler, which produce pixels or an
 * embedded preview for libvips to shrink. All successful routes meet in encode, which normalises
 * the colours and writes JPEG or PNG bytes. Failures come back as a JobResult with a short text,
 * and libvips keeps its error text in a shared buffer that is emptied on each report.
 * setUpImageLibrary has to run once before the first job.
 */
#include "jobs.h"

#include <QImage>
#include <QImageReader>
#include <QString>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

namespace corvanta::thumbnailer {

namespace {

// Owns one VipsImage reference.
struct ImageRef {
    VipsImage *image = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage *owned)
        : image(owned)
    { }
    ImageRef(const ImageRef &) = delete;
    ImageRef &operator=(const ImageRef &) = delete;
    ~ImageRef() { reset(nullptr); }
    // Takes over the caller's reference and drops the old one. The new pointer must carry a
    // reference of its own, not be the one already held, which would be released here first.
    void reset(VipsImage *owned)
    {
        if (image)
            g_object_unref(image);
        image = owned;
    }
};

// The descriptor the job reads through: the name is never parsed by any library, so
// "a.jpg[shrink=8]" is only a file name.
class OpenFile {
public:
    explicit OpenFile(const std::string &path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    { }
    ~OpenFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Two copies would close the same descriptor number twice, and by the second close that number
    // could belong to another file.
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // For the libraries that only open names themselves.
    std::string procPath() const { return "/proc/self/fd/" + std::to_string(m_fd); }

private:
    // Stays -1 when the open failed, so callers check ok() before using fd() or procPath(). The
    // /proc name works only while this object lives.
    int m_fd;
};

std::string vipsError(const char *what)
{
    std::string text = what;
    const char *buffer = vips_error_buffer();
    if (buffer && *buffer) {
        text += ": ";
        text += buffer;
    }
    // libvips appends to one shared buffer, so without clearing it the next failure would also
    // report this one's text.
    vips_error_clear();
    return text;
}

std::string lowerExtension(const std::string &path)
{
    // Searches the whole path, not just the last part: "/x/IMG.CR2" gives "cr2", while
    // "/a.d/photo" gives "d/photo", which matches no extension tested here.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string ext = path.substr(dot + 1);
    // The unsigned char parameter matters for non-ASCII names, as tolower is undefined for
    // negative values other than EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

bool isRawExtension(const std::string &ext)
{
    // Compared exactly, so entries must be lower case to match what lowerExtension returns.
    static const char *const raws[] = {"dng", "cr2", "cr3", "nef", "arw", "raf", "orf", "rw2"};
    return std::any_of(std::begin(raws), std::end(raws), [&](const char *raw) { return ext == raw; });
}

// Alpha flattened on white, CMYK and 16-bit turned into 8-bit sRGB.
bool toDisplayRgb(ImageRef &image, std::string &error)
{
    VipsImage *out = nullptr;
    if (vips_image_hasalpha(image.image)) {
        VipsArrayDouble *white = vips_array_double_newv(1, 255.0);
        const int failed = vips_flatten(image.image, &out, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (failed) {
            error = vipsError("flatten");
            return false;
        }
        // The new image holds its own reference to its input, so the old one can be released while
        // the pipeline still needs it. The later steps rely on the same.
        image.reset(out);
    }
    const VipsInterpretation interpretation = vips_image_get_interpretation(image.image);
    if (interpretation == VIPS_INTERPRETATION_CMYK) {
        // A profile embedded in the file is preferred; the built-in "cmyk" one is the fallback for
        // files without any.
        if (vips_icc_transform(image.image, &out, "srgb", "input_profile", "cmyk", "embedded", TRUE, nullptr)) {
            error = vipsError("cmyk");
            return false;
        }
        image.reset(out);
    }
    if (vips_image_get_interpretation(image.image) != VIPS_INTERPRETATION_sRGB
        || vips_image_get_bands(image.image) != 3) {
        if (vips_colourspace(image.image, &out, VIPS_INTERPRETATION_sRGB, nullptr)) {
            error = vipsError("colourspace");
            return false;
        }
        image.reset(out);
    }
    if (vips_image_get_format(image.image) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(image.image, &out, nullptr)) {
            error = vipsError("cast");
            return false;
        }
        image.reset(out);
    }
    return true;
}

JobResult encode(ImageRef &image, bool jpeg)
{
    JobResult result;
    // Replaces the caller's image with the converted one and fills result.error itself on failure;
    // ok is still false then.
    if (!toDisplayRgb(image, result.error))
        return result;
    void *buffer = nullptr;
    size_t length = 0;
    // libvips works lazily, so much of the decoding may happen only here, and a damaged file can
    // surface as an "encode" error. Stripping also removes the orientation tag, so the pixels must
    // already be upright.
    const int failed = jpeg ? vips_jpegsave_buffer(image.image, &buffer, &length, "Q", 85, "strip", TRUE, nullptr)
                            : vips_pngsave_buffer(image.image, &buffer, &length, "strip", TRUE, nullptr);
    if (failed) {
        result.error = vipsError("encode");
        return result;
    }
    result.bytes.assign(static_cast<const char *>(buffer), length);
    // The save call allocates the buffer with GLib and leaves it to the caller; result.bytes has
    // its own copy by now.
    g_free(buffer);
    result.ok = length > 0;
    if (!result.ok)
        result.error = "empty output";
    return result;
}

// Decoded by content through the loaders left trusted; shrink-on-load where the
// format has it; upright by the EXIF orientation.
JobResult thumbnailOfFile(const std::string &path, int size, bool jpeg)
{
    OpenFile file(path);
    if (!file.ok())
        return {false, {}, "cannot open"};
    VipsSource *source = vips_source_new_from_descriptor(file.fd());
    if (!source)
        return {false, {}, vipsError("source")};
    VipsImage *out = nullptr;
    // Width and height together form a box the picture is fitted into with its proportions kept:
    // 4000x3000 at size 256 becomes 256x192. Smaller pictures are enlarged to fit.
    const int failed = vips_thumbnail_source(source, &out, size, "height", size, nullptr);
    g_object_unref(source);
    if (failed)
        return {false, {}, vipsError("thumbnail")};
    ImageRef image(out);
    return encode(image, jpeg);
}

JobResult thumbnailOfImage(ImageRef &image, int size, bool jpeg)
{
    VipsImage *out = nullptr;
    if (vips_thumbnail_image(image.image, &out, size, "height", size, nullptr))
        return {false, {}, vipsError("thumbnail")};
    ImageRef small(out);
    return encode(small, jpeg);
}

// libvips reads BMP only through ImageMagick, which stays blocked.
JobResult thumbnailOfBmp(const std::string &path, int size)
{
    OpenFile file(path);
    if (!file.ok())
        return {false, {}, "cannot open"};
    // The format is named because the /proc path has no extension to hint at it.
    QImageReader reader(QString::fromStdString(file.procPath()), "bmp");
    // In megabytes, and a static setting in Qt, so it applies to later readers in the process too.
    // A larger picture makes read() return a null image.
    reader.setAllocationLimit(256);
    QImage decoded = reader.read();
    if (decoded.isNull())
        return {false, {}, "bmp: " + reader.errorString().toStdString()};
    decoded = decoded.convertToFormat(QImage::Format_RGB888);
    // libvips expects rows without gaps, while QImage pads each to a multiple of four bytes: at
    // width 5, a row has 15 bytes of pixels and takes 16. Copying row by row leaves the padding
    // out.
    std::vector<unsigned char> packed(size_t(decoded.width()) * size_t(decoded.height()) * 3);
    for (int y = 0; y < decoded.height(); ++y)
        std::copy_n(
            decoded.constScanLine(y), size_t(decoded.width()) * 3, packed.data() + size_t(y) * decoded.width() * 3);
    ImageRef image(vips_image_new_from_memory_copy(
        packed.data(), packed.size(), decoded.width(), decoded.height(), 3, VIPS_FORMAT_UCHAR));
    if (!image.image)
        return {false, {}, vipsError("bmp")};
    return thumbnailOfImage(image, size, true);
}

// A camera raw: its largest embedded preview, turned as the raw says; nothing when
// it has none.
JobResult thumbnailOfRawPreview(const std::string &path, int size)
{
    OpenFile file(path);
    if (!file.ok())
        return {false, {}, "cannot open"};
    // Exceptions become an ordinary failure here, so that makePhotoThumbnail can still try its
    // other route.
    try {
        auto raw = Exiv2::ImageFactory::open(file.procPath());
        raw->readMetadata();
        Exiv2::PreviewManager previews(*raw);
        const auto list = previews.getPreviewProperties();
        if (list.empty())
            return {false, {}, "no preview"};
        // Compares by pixel count, 1616x1080 beating 160x120. The product is widened to 64 bits so
        // that large dimensions cannot wrap.
        const auto largest = std::max_element(list.begin(), list.end(),
            [](const auto &a, const auto &b) { return quint64(a.width_) * a.height_ < quint64(b.width_) * b.height_; });
        const Exiv2::PreviewImage preview = previews.getPreviewImage(*largest);
        int orientation = 1;
        const auto found = raw->exifData().findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (found != raw->exifData().end() && found->count() > 0)
            orientation = int(found->toLong());

        // libvips reads from this buffer without copying it, so preview must outlive the image. It
        // does: it is declared earlier in the block, and encoding finishes before the return.
        VipsImage *loaded = vips_image_new_from_buffer(preview.pData(), preview.size(), "", nullptr);
        if (!loaded)
            return {false, {}, vipsError("preview")};
        ImageRef image(loaded);
        // Previews rarely carry their own orientation; the raw's holds for them.
        if (orientation >= 2 && orientation <= 8) {
            // Metadata may only be changed on an image nobody else shares, hence the copy before
            // the tag is set.
            VipsImage *copy = nullptr;
            if (vips_copy(image.image, &copy, nullptr))
                return {false, {}, vipsError("preview")};
            image.reset(copy);
            vips_image_set_int(image.image, VIPS_META_ORIENTATION, orientation);
            VipsImage *upright = nullptr;
            // Turns the pixels and drops the tag, so the thumbnail step does not rotate a second
            // time.
            if (vips_autorot(image.image, &upright, nullptr))
                return {false, {}, vipsError("rotate")};
            image.reset(upright);
        }
        return thumbnailOfImage(image, size, true);
    } catch (const std::exception &error) {
        return {false, {}, std::string("raw: ") + error.what()};
    } catch (...) {
        return {false, {}, "raw: unreadable"};
    }
}

bool looksLikePdf(const std::string &path)
{
    OpenFile file(path);
    if (!file.ok())
        return false;
    char head[5] = {};
    // The marker has to sit at the very start; a file shorter than five bytes gives a short read
    // and counts as no PDF.
    return ::read(file.fd(), head, sizeof head) == ssize_t(sizeof head) && std::string(head, 5) == "%PDF-";
}

JobResult pdfFirstPage(const std::string &path, int size)
{
    OpenFile file(path);
    if (!file.ok())
        return {false, {}, "cannot open"};
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.procPath()));
    if (!document || document->is_locked() || document->pages() < 1)
        return {false, {}, "pdf: unreadable"};
    std::unique_ptr<poppler::page> page(document->create_page(0));
    if (!page)
        return {false, {}, "pdf: no page"};
    const poppler::rectf box = page->page_rect();
    const double longer = std::max(box.width(), box.height());
    // Written as a negation so that a NaN length is refused as well, before it is used as a
    // divisor.
    if (!(longer > 0.5))
        return {false, {}, "pdf: empty page"};
    // Page sizes are in points, 72 to the inch. An A4 page 842 points high at size 256 gives about
    // 21.9 dpi, which renders it 256 pixels high.
    const double dpi = 72.0 * size / longer;
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_argb32);
    const poppler::image rendered = renderer.render_page(page.get(), dpi, dpi);
    if (!rendered.is_valid() || rendered.width() < 1 || rendered.height() < 1)
        return {false, {}, "pdf: render failed"};
    // Native-endian ARGB32 into packed RGB over the white page.
    const int width = rendered.width();
    const int height = rendered.height();
    std::vector<unsigned char> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by bytes_per_row, which may exceed width * 4.
        const auto *row
            = reinterpret_cast<const quint32 *>(rendered.const_data() + size_t(y) * rendered.bytes_per_row());
        for (int x = 0; x < width; ++x) {
            const quint32 argb = row[x];
            const unsigned alpha = argb >> 24;
            unsigned char *out = rgb.data() + (size_t(y) * width + x) * 3;
            for (int channel = 0; channel < 3; ++channel) {
                const unsigned value = (argb >> (16 - 8 * channel)) & 0xFF; // premultiplied
                // The colour is already multiplied by alpha, so adding the uncovered share of
                // white completes the blend: half-transparent red (alpha 128, red 128) becomes
                // 255, 127, 127. The cap guards against a sum above 255.
                out[channel] = static_cast<unsigned char>(std::min(255u, value + (255 - alpha)));
            }
        }
    }
    ImageRef image(vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR));
    if (!image.image)
        return {false, {}, vipsError("pdf")};
    return thumbnailOfImage(image, size, false);
}

} // namespace

void setUpImageLibrary()
{
    // Must come first: the blocks below look up loader classes by name, and those are registered
    // during initialisation.
    VIPS_INIT("corvanta-thumbnailer");
    vips_block_untrusted_set(TRUE);
    // PDF goes through poppler here, never through a libvips loader.
    vips_operation_block_set("VipsForeignLoadPdf", TRUE);
    vips_operation_block_set("VipsForeignLoadMagick", TRUE);
    vips_concurrency_set(1);
    // With all three limits at zero, libvips keeps no finished operations, pixels or open files
    // from one job to the next.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
}

JobResult makePhotoThumbnail(const std::string &path, int size)
{
    const std::string ext = lowerExtension(path);
    if (ext == "bmp")
        return thumbnailOfBmp(path, size);
    if (isRawExtension(ext)) {
        // A failed preview is not final: the raw file itself then goes to libvips, and the caller
        // sees that attempt's result or error instead. A BMP failure above has no such second try.
        JobResult fromPreview = thumbnailOfRawPreview(path, size);
        if (fromPreview.ok)
            return fromPreview;
    }
    return thumbnailOfFile(path, size, true);
}

JobResult makeContentPreview(const std::string &path, int size)
{
    // Decided by content, so the extension plays no part. Once the marker is found, a poppler
    // failure is the final answer.
    if (looksLikePdf(path))
        return pdfFirstPage(path, size);
    return thumbnailOfFile(path, size, false);
}

} // namespace corvanta::thumbnailer
