/*
 * Holds the state behind the details of one catalogue file and works out which preview it can
 * show. show() takes new inputs, resets the per-file state when another file comes in, and starts
 * the database reads. preview() can be called repeatedly: it starts whatever step is missing
 * (finding the path, decoding, asking the host for a thumbnail), returns the best content
 * available now, and picks up the rest when called again after changed(). Callbacks compare the
 * file id or request id they started with against the current one, so a late result for an earlier
 * file is dropped.
 */
#include "dialogs/file_details.h"

#include <QFileInfo>
#include <QFuture>
#include <QImageReader>
#include <QtConcurrent>

#include <vector>

#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sql_value.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "dialogs/file_details_host.h"
#include "map/shown_path.h"
#include "map/thumbnail_paths.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// Entries are lower case and without the dot, because extensionOf() returns that form and the
// lookup is case-sensitive.
const QStringList &videoExtensions()
{
    static const QStringList list{QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"),
        QStringLiteral("mkv"), QStringLiteral("3gp"), QStringLiteral("m4v"), QStringLiteral("webm"),
        QStringLiteral("wmv")};
    return list;
}

// Only these extensions lead to decoding. A picture format missing here gets an icon from
// preview() even if QImageReader could read it.
const QStringList &imageExtensions()
{
    static const QStringList list{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
        QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("webp"), QStringLiteral("tiff"),
        QStringLiteral("tif"), QStringLiteral("heic"), QStringLiteral("heif")};
    return list;
}

const QStringList &musicExtensions()
{
    static const QStringList list{QStringLiteral("mp3"), QStringLiteral("aac"), QStringLiteral("flac"),
        QStringLiteral("ogg"), QStringLiteral("wav"), QStringLiteral("m4a")};
    return list;
}

// "/a/B.JPG" gives "jpg". A path without a dot gives an empty string, which matches no list and
// ends at the general file icon.
QString extensionOf(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

// Adds a slash only if the root lacks one: "/" and "a/b.jpg" give "/a/b.jpg", "/Volumes/X" gives
// "/Volumes/X/a/b.jpg". The path itself is expected to be relative, with no leading slash.
QString joinRoot(const QString &root, const QString &path)
{
    return root.endsWith(QLatin1Char('/')) ? root + path : root + QLatin1Char('/') + path;
}

// Decoded at the size it is shown at, upright by its EXIF orientation, never enlarged.
QImage decodeToFit(const QString &path, QSize area)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // Reads the dimensions without decoding the picture. If the format cannot tell them, no scaled
    // size is set and the picture is decoded in full.
    const QSize original = reader.size();
    if (original.isValid() && area.isValid() && !area.isEmpty()) {
        // The scaled size applies before the rotation.
        const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
        // The flag is also part of the 270 degree turn, so both sideways forms swap the box. A
        // photo stored as 4000x3000 and shown turned in an area of 600x800 gets the box 800x600,
        // is decoded at 800x600 and comes out as 600x800.
        const QSize box = turned ? area.transposed() : area;
        if (original.width() > box.width() || original.height() > box.height())
            reader.setScaledSize(original.scaled(box, Qt::KeepAspectRatio));
    }
    // A failed read gives a null image, which imagePreview() takes as the sign to try Quick Look.
    return reader.read();
}

// The order of the candidates is their preference. The result is empty when none of them is a
// file.
QString firstExisting(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return QString();
}

} // namespace

// Icon::None does not mean that nothing is shown: it marks a picture, which preview() decodes
// instead of drawing an icon.
PreviewContent::Icon previewIconFor(const QString &path)
{
    const QString extension = extensionOf(path);
    if (videoExtensions().contains(extension))
        return PreviewContent::Icon::Video;
    if (imageExtensions().contains(extension))
        return PreviewContent::Icon::None;
    if (extension == QLatin1String("pdf"))
        return PreviewContent::Icon::Pdf;
    if (musicExtensions().contains(extension))
        return PreviewContent::Icon::Music;
    return PreviewContent::Icon::File;
}

// m_self can only be set once a shared_ptr owns the panel, so it cannot be done in the
// constructor. show() locks it to pass an owner to loadTagSuggestions().
std::shared_ptr<FileDetailsPanel> FileDetailsPanel::create(FileDetailsHost &host)
{
    std::shared_ptr<FileDetailsPanel> panel(new FileDetailsPanel(host));
    panel->m_self = panel;
    return panel;
}

FileDetailsPanel::FileDetailsPanel(FileDetailsHost &host)
    : m_host(host)
    , m_thumbnailsFolder(thumbnailCacheFolder())
{ }

FileDetailsPanel::~FileDetailsPanel() = default;

// Without a folder thumbnailCachePath() finds nothing, and thumbOr() always returns its fallback.
void FileDetailsPanel::setThumbnailsFolder(std::optional<QString> folder)
{
    m_thumbnailsFolder = std::move(folder);
    emit changed();
}

void FileDetailsPanel::show(DetailPanel inputs)
{
    // New inputs for the file already shown keep typed text, the resolved path and decoded images.
    // After close() m_shown is false, so reopening the same file starts afresh.
    const bool sameFile = m_shown && inputs.file.id == m_inputs.file.id;
    const bool first = !m_everShown;
    m_inputs = std::move(inputs);
    m_shown = true;
    m_everShown = true;
    if (sameFile) {
        emit changed();
        return;
    }
    // The reset must come after m_inputs is replaced, since it copies tags and description from
    // there, and before changed(), so that listeners never see the previous file's state under the
    // new file.
    resetForFile();
    emit changed();
    runDetached(loadFileLocations());
    if (first && m_inputs.database) {
        if (std::shared_ptr<FileDetailsPanel> self = m_self.lock())
            runDetached(loadTagSuggestions(self));
    }
}

// Clearing m_decoded and m_quickLook also disowns work still running, whose callbacks then find no
// matching record. Clearing m_resolving lets the new file start its own search while the old one
// is still under way.
void FileDetailsPanel::resetForFile()
{
    m_tags = m_inputs.file.tags;
    m_tagInput.clear();
    m_descriptionInput = m_inputs.file.description;
    m_locations.clear();
    m_previewPath.reset();
    m_resolving = false;
    m_unresolvedWith.reset();
    m_decoded.reset();
    m_quickLook.reset();
    m_quickLookLimit.stop();
    m_thumbImage.reset();
}

// The data stays in place; only m_shown changes. It makes handleKey() refuse keys,
// loadFileLocations() drop its rows and openFileCopy() leave the host alone.
void FileDetailsPanel::close()
{
    m_shown = false;
    m_quickLookLimit.stop();
}

QStringList FileDetailsPanel::visibleTagSuggestions() const
{
    // The qualification is needed because the member of the same name hides the free function.
    return corvanta::visibleTagSuggestions(m_tagSuggestions, m_tags, m_tagInput);
}

void FileDetailsPanel::setTagInput(const QString &text)
{
    // Equal text emits nothing, so a listener that writes the same text back does not start a
    // loop.
    if (text == m_tagInput)
        return;
    m_tagInput = text;
    emit changed();
}

void FileDetailsPanel::setDescriptionInput(const QString &text)
{
    if (text == m_descriptionInput)
        return;
    m_descriptionInput = text;
    emit changed();
}

std::optional<QString> FileDetailsPanel::gpsLine() const
{
    const std::optional<QPair<QString, QString>> gps = gpsCoordinates(file().lat, file().lng);
    if (!gps)
        return std::nullopt;
    return currentTexts().gpsCoordinatesText(gps->first, gps->second);
}

QCoro::Task<> FileDetailsPanel::loadFileLocations()
{
    const QString shown = file().id;
    // The local owner keeps the database alive across the await even if show() replaces m_inputs
    // meanwhile.
    std::shared_ptr<CatalogueDatabase> db = m_inputs.database;
    if (!db)
        co_return;
    QPointer<FileDetailsPanel> alive(this);
    std::vector<SqlVariable> vars{SqlVariable::withString(shown)};
    QCoro::Task<std::vector<ResultRow>> query = selectRows(customSelect(*db, fileLocationsQuery(), std::move(vars)));
    const std::vector<ResultRow> rows = co_await std::move(query);
    // During the query the panel may have been destroyed, closed or moved to another file. The
    // order matters, as the later tests read through the pointer.
    if (!alive || !alive->m_shown || alive->file().id != shown)
        co_return;
    QList<FileLocation> entries;
    for (const ResultRow &row : rows)
        entries.append(fileLocationFromRow(row));
    alive->m_locations = arrangeFileLocations(entries);
    emit alive->changed();
}

std::optional<QString> FileDetailsPanel::thumbnailCachePath(const QString &fingerprint) const
{
    if (!m_thumbnailsFolder)
        return std::nullopt;
    const std::optional<QString> path = thumbnailFileIn(*m_thumbnailsFolder, fingerprint);
    if (!path || !QFileInfo(*path).isFile())
        return std::nullopt;
    return path;
}

// Tries three sources in order: an absolute path as it stands, the path joined to its best
// volume's root, then every mounted root. The first two are not checked for existence. Only an
// absolute result is remembered; otherwise m_previewPath stays empty, which startResolve() reads
// as not found, and the stored path is returned.
QCoro::Task<QString> FileDetailsPanel::resolvePreviewPath()
{
    // A copy, because m_inputs may be replaced while this coroutine is suspended.
    const MapPin pin = file();
    if (m_previewPath && m_previewPath->first == pin.id)
        co_return m_previewPath->second;
    const QString p = pin.path;
    QString candidate;
    if (isAbsoluteMacPath(p)) {
        candidate = p;
    } else if (pin.bestVolumeId && m_inputs.volumeRoots.contains(*pin.bestVolumeId)) {
        candidate = joinRoot(m_inputs.volumeRoots.value(*pin.bestVolumeId), p);
    } else if (!p.isEmpty()) {
        QStringList joined;
        for (auto it = m_inputs.volumeRoots.cbegin(); it != m_inputs.volumeRoots.cend(); ++it)
            joined.append(joinRoot(it.value(), p));
        QPointer<FileDetailsPanel> alive(this);
        // The file checks run on a worker thread with their own copy of the paths, so they touch
        // no state of the panel.
        QFuture<QStringList> probing = QtConcurrent::run([joined] {
            QStringList existing;
            for (const QString &path : joined) {
                if (QFileInfo(path).isFile())
                    existing.append(path);
            }
            return existing;
        });
        const QStringList existing = co_await probing;
        // The same relative path lies on every camera card: only this file's own
        // content counts.
        for (const QString &path : existing) {
            // Repeated before each file because the previous await may have outlasted the panel or
            // its file.
            if (!alive || alive->file().id != pin.id)
                co_return p;
            QCoro::Task<QString> reading = rememberedFingerprint(path);
            const QString fingerprint = co_await std::move(reading);
            // A file's id is the fingerprint of its content, so equality proves that this is the
            // same file. The first match ends the search and spares reading the others.
            if (fingerprint == pin.id) {
                candidate = path;
                break;
            }
        }
        // Checked once more after the last await, before m_previewPath is written.
        if (!alive || alive->file().id != pin.id)
            co_return candidate.isEmpty() ? p : candidate;
    }
    const QString result = candidate.isEmpty() ? p : candidate;
    if (isAbsoluteMacPath(result))
        m_previewPath = QPair<QString, QString>(pin.id, result);
    co_return result;
}

void FileDetailsPanel::startResolve()
{
    if (m_resolving)
        return;
    m_resolving = true;
    const QString shown = file().id;
    // The roots as they were when the search began. If they change during it, m_unresolvedWith
    // differs from the new ones and preview() searches again.
    const VolumeRootMap roots = m_inputs.volumeRoots;
    QCoro::Task<QString> resolving = resolvePreviewPath();
    runDetached(this, std::move(resolving), std::function<void(QString)>([this, shown, roots](QString) {
        // Must return before m_resolving is touched: the flag may by now belong to the search for
        // another file.
        if (file().id != shown)
            return;
        m_resolving = false;
        if (!m_previewPath)
            m_unresolvedWith = roots;
        emit changed();
    }));
}

// Both sides go through volumeRootOf(), so a root that is a folder deeper on a disk still counts
// for the whole disk.
bool FileDetailsPanel::onMountedDisk(const QString &path) const
{
    const QString disk = volumeRootOf(path);
    for (const QString &root : m_inputs.volumeRoots) {
        if (volumeRootOf(root) == disk)
            return true;
    }
    return false;
}

PreviewContent FileDetailsPanel::thumbOr(PreviewContent::Kind fallback) const
{
    PreviewContent content;
    const std::optional<QString> thumb = thumbnailCachePath(file().id);
    if (thumb) {
        // Loaded once per path, so repeated preview() calls do not read the disk again. A null
        // image is kept too, and an unreadable thumbnail is not retried for this file.
        if (!m_thumbImage || m_thumbImage->first != *thumb)
            m_thumbImage = QPair<QString, QImage>(*thumb, QImage(*thumb));
        if (!m_thumbImage->second.isNull()) {
            content.kind = PreviewContent::Kind::Image;
            content.image = m_thumbImage->second;
            return content;
        }
    }
    content.kind = fallback;
    return content;
}

PreviewContent FileDetailsPanel::preview(QSize area)
{
    QString p = file().path;
    const bool cached = m_previewPath && m_previewPath->first == file().id;
    if (!cached) {
        if (isAbsoluteMacPath(p)) {
            m_previewPath = QPair<QString, QString>(file().id, p);
        } else if (!p.isEmpty() && !m_inputs.volumeRoots.isEmpty() && m_unresolvedWith != m_inputs.volumeRoots) {
            // Roots that found nothing are not searched again until they change.
            startResolve();
            // The search may already have ended within startResolve(); then the code below uses
            // its result at once instead of showing a spinner.
            if (m_resolving)
                return thumbOr(PreviewContent::Kind::Spinner);
        }
    }
    if (m_previewPath && m_previewPath->first == file().id)
        p = m_previewPath->second;
    // Still relative means that no place on this computer is known. With no roots at all the
    // content stays at its default; with roots a cached thumbnail may stand in.
    if (!isAbsoluteMacPath(p)) {
        if (m_inputs.volumeRoots.isEmpty())
            return PreviewContent{};
        return thumbOr(PreviewContent::Kind::Unavailable);
    }
    const PreviewContent::Icon icon = previewIconFor(p);
    // Decided before the disk is checked, so a video or PDF with a known path keeps its icon even
    // when its disk is not mounted.
    if (icon != PreviewContent::Icon::None) {
        PreviewContent content;
        content.kind = PreviewContent::Kind::TypeIcon;
        content.icon = icon;
        content.name = file().name;
        return content;
    }
    if (onMountedDisk(p))
        return imagePreview(p, area);
    return thumbOr(PreviewContent::Kind::Unavailable);
}

PreviewContent FileDetailsPanel::imagePreview(const QString &path, QSize area)
{
    const QString shown = file().id;
    // The area is part of the key: after a resize from 600x400 to 800x600 a new decode starts, and
    // the older one's callback finds another area and drops its image.
    if (!m_decoded || m_decoded->fingerprint != shown || m_decoded->path != path || m_decoded->area != area) {
        // Recorded before the work starts, so the next preview() call finds the entry and does not
        // start a second decode.
        m_decoded = Decoded{shown, path, area, false, QImage()};
        ++m_decodesStarted;
        QFuture<QImage> decoding = QtConcurrent::run(decodeToFit, path, area);
        // Turns the future into the Task that runDetached() takes. The future is a parameter and
        // not a capture, so it lives in the coroutine's frame after the lambda itself is gone.
        auto wait = [](QFuture<QImage> future) -> QCoro::Task<QImage> {
            const QImage image = co_await future;
            co_return image;
        };
        QCoro::Task<QImage> waiting = wait(std::move(decoding));
        runDetached(this, std::move(waiting), std::function<void(QImage)>([this, shown, path, area](QImage image) {
            if (!m_decoded || m_decoded->fingerprint != shown || m_decoded->path != path || m_decoded->area != area)
                return;
            m_decoded->finished = true;
            m_decoded->image = std::move(image);
            emit changed();
        }));
    }
    if (!m_decoded->finished)
        return thumbOr(PreviewContent::Kind::Spinner);
    if (!m_decoded->image.isNull()) {
        PreviewContent content;
        content.kind = PreviewContent::Kind::Image;
        content.image = m_decoded->image;
        return content;
    }
    return quickLookPreview(path);
}

PreviewContent FileDetailsPanel::quickLookPreview(const QString &path)
{
    const QString shown = file().id;
    // The key has no area because the request always asks for 1200, so a resize does not ask the
    // host again.
    if (!m_quickLook || m_quickLook->fingerprint != shown || m_quickLook->path != path) {
        // The id tells apart requests for the same path. Going from file A to B and back to A can
        // give ids 1, 2 and 3, and a late answer to 1 is then ignored.
        const quint64 id = ++m_nextRequestId;
        m_quickLook = QuickLook{shown, path, false, QImage(), id};
        ++m_quickLookRequests;
        // A request that runs longer than the limit counts as none.
        m_quickLookLimit.startSingleShot(kQuickLookLimitMs, [this, id] {
            // The time limit and the answer race: whichever comes first sets finished, and the
            // other returns here or at the same test below.
            if (!m_quickLook || m_quickLook->id != id || m_quickLook->finished)
                return;
            m_quickLook->finished = true;
            emit changed();
        });
        QCoro::Task<std::optional<QByteArray>> request = m_host.quickLookThumbnail(path, 1200);
        runDetached(this, std::move(request),
            std::function<void(std::optional<QByteArray>)>([this, id](std::optional<QByteArray> bytes) {
                if (!m_quickLook || m_quickLook->id != id || m_quickLook->finished)
                    return;
                m_quickLook->finished = true;
                // No bytes and bytes that are not a readable JPEG both leave the image null, which
                // ends in the cached thumbnail or Unavailable.
                if (bytes)
                    m_quickLook->image = QImage::fromData(*bytes, "JPEG");
                m_quickLookLimit.stop();
                emit changed();
            }));
    }
    if (!m_quickLook->finished)
        return thumbOr(PreviewContent::Kind::Spinner);
    if (!m_quickLook->image.isNull()) {
        PreviewContent content;
        content.kind = PreviewContent::Kind::Image;
        content.image = m_quickLook->image;
        return content;
    }
    return thumbOr(PreviewContent::Kind::Unavailable);
}

// Opens the first copy that exists, in the order of the query. The id, database and roots are
// taken before the first await, so the request still concerns the file it was made for if another
// is shown meanwhile.
QCoro::Task<> FileDetailsPanel::openFileCopy()
{
    const QString shown = file().id;
    std::shared_ptr<CatalogueDatabase> db = m_inputs.database;
    if (!db)
        co_return;
    const VolumeRootMap roots = m_inputs.volumeRoots;
    QPointer<FileDetailsPanel> alive(this);
    std::vector<SqlVariable> vars{SqlVariable::withString(shown)};
    QCoro::Task<std::vector<ResultRow>> query = selectRows(customSelect(*db, fileCopiesToOpenQuery(), std::move(vars)));
    const std::vector<ResultRow> rows = co_await std::move(query);
    QStringList candidates;
    for (const ResultRow &row : rows) {
        const QString path = readOptionalColumn<QString>(row, u"path").value_or(QString());
        const std::optional<qint64> volumeId = readOptionalColumn<qint64>(row, u"volume_id");
        const QString device = readOptionalColumn<QString>(row, u"device_id").value_or(QString());
        // A phone stores its own paths, which may name a file of this computer.
        if (!volumeId && device != QLatin1String("pc_local"))
            continue;
        if (isAbsoluteMacPath(path)) {
            candidates.append(path);
            continue;
        }
        // A relative path on a volume that is not mounted adds no candidate.
        if (volumeId && roots.contains(*volumeId))
            candidates.append(joinRoot(roots.value(*volumeId), path));
    }
    QFuture<QString> probing = QtConcurrent::run(firstExisting, candidates);
    const QString found = co_await probing;
    if (!found.isEmpty()) {
        // A closed panel's host may be gone.
        if (alive && alive->m_shown) {
            QCoro::Task<> opening = alive->m_host.openWithSystem(found);
            co_await std::move(opening);
        }
        co_return;
    }
    if (alive && alive->m_shown)
        alive->m_host.showNotice(currentTexts().noCopyFoundOnDiskText(), kNoticeMs);
}

// Returns whether the key was used. Auto-repeat is refused so that holding an arrow does not race
// through the files.
bool FileDetailsPanel::handleKey(int key, bool autoRepeat)
{
    if (autoRepeat || !m_shown)
        return false;
    switch (key) {
    case Qt::Key_Left:
        if (!m_inputs.hasPrevious || !m_inputs.onPrevious)
            return false;
        m_inputs.onPrevious();
        return true;
    case Qt::Key_Right:
        if (!m_inputs.hasNext || !m_inputs.onNext)
            return false;
        m_inputs.onNext();
        return true;
    case Qt::Key_Escape:
        // Escape counts as used even when there is no onClose.
        if (m_inputs.onClose)
            m_inputs.onClose();
        return true;
    default:
        return false;
    }
}

const SqlExecutor &FileDetailsPanel::database() const
{
    // The tag operations start only while a catalogue is open.
    Q_ASSERT(m_inputs.database);
    // Borrowed from m_inputs, so the reference must not be kept across a show() that may bring
    // another database.
    return *m_inputs.database;
}

// Unlike the changed() signal, this asks for the pins to be refreshed after a change to the
// catalogue.
void FileDetailsPanel::onChanged()
{
    if (m_inputs.onRefreshPins)
        m_inputs.onRefreshPins();
}

void FileDetailsPanel::appendTagToList(const QString &tag)
{
    m_tags.append(tag);
    // A new tag goes to the front of the suggestions: adding "c" to "a", "b" gives "c", "a", "b".
    // A known one keeps its place.
    if (!m_tagSuggestions.contains(tag))
        m_tagSuggestions.prepend(tag);
    m_tagInput.clear();
    emit changed();
}

void FileDetailsPanel::removeTagFromList(const QString &tag)
{
    // Only the file's own list changes; the tag stays among the suggestions.
    m_tags.removeOne(tag);
    emit changed();
}

void FileDetailsPanel::setTagSuggestions(const QStringList &tags)
{
    m_tagSuggestions.clear();
    for (const QString &tag : tags) {
        if (!tag.isEmpty())
            m_tagSuggestions.append(tag);
    }
    emit changed();
}

} // namespace corvanta
