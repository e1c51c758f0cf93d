#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"
#include "dialogs/file_details_text.h"
#include "map/map_pin.h"
#include "platform/clock.h"
#include "search/file_tags.h"

namespace corvanta {

class CatalogueDatabase;
class FileDetailsHost;

// What the home screen hands to the panel that shows one file: the file, the catalogue,
// the volume roots, and the actions for close, previous, next, delete, refreshing the
// pins after a change and showing another file. onPrevious and onNext are empty when
// there is no such file.
struct DetailPanel {
    MapPin file;
    std::shared_ptr<CatalogueDatabase> database;
    VolumeRootMap volumeRoots;
    std::function<void()> onClose;
    std::function<void()> onRefreshPins;
    std::function<void()> onPrevious;
    std::function<void()> onNext;
    std::function<void()> onDelete;
    std::function<void(MapPin)> onShowFile;
    bool hasPrevious = false;
    bool hasNext = false;
};

// What the preview area shows now.
struct PreviewContent {
    enum class Kind {
        Spinner,
        Image,
        TypeIcon,
        Unavailable
    };
    enum class Icon {
        None,
        Video,
        Pdf,
        Music,
        File
    };
    Kind kind = Kind::Spinner;
    Icon icon = Icon::None;
    QString name; // under a type icon
    QImage image; // for Kind::Image, never larger than the area asked for when decoded here
};

// Keys of the panel, by kind of file: video, other non-image, image.
PreviewContent::Icon previewIconFor(const QString &path);

// The state of the file details panel, apart from its screen. It lives as long as
// the panel is shown; the tag operations hold it shared and ask exists().
class FileDetailsPanel final
    : public QObject
    , public FileTagPanel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileDetailsPanel)
public:
    static std::shared_ptr<FileDetailsPanel> create(FileDetailsHost &host);
    ~FileDetailsPanel() override;

    // A build of the main screen. The same fingerprint keeps what was typed; another
    // resets the fields, the locations and both preview caches (not the suggestions)
    // and loads the locations again. The first build also loads the suggestions.
    void show(DetailPanel inputs);
    // The panel is gone: late results are dropped.
    void close();

    const DetailPanel &inputs() const { return m_inputs; }
    const MapPin &file() const { return m_inputs.file; }
    bool isShown() const { return m_shown; }
    const QList<FileLocation> &locations() const { return m_locations; }
    const QStringList &tagSuggestions() const { return m_tagSuggestions; }
    QStringList visibleTagSuggestions() const;
    const std::optional<QString> &thumbnailsFolder() const { return m_thumbnailsFolder; }
    void setThumbnailsFolder(std::optional<QString> folder);

    // The edits of the two fields, each with one redraw.
    void setTagInput(const QString &text);
    void setDescriptionInput(const QString &text);

    // Lines of the information block.
    QString sizeText() const { return detailSizeText(file().size); }
    QString captureText() const { return captureTimeText(file().createdAt); }
    std::optional<QString> gpsLine() const;
    SafetyLine safety() const { return safetyLine(m_locations, file()); }

    QCoro::Task<> loadFileLocations();
    // The cached thumbnail of a fingerprint, looked up only; none when absent or refused.
    std::optional<QString> thumbnailCachePath(const QString &fingerprint) const;
    // The path the preview reads: the cached absolute result, the stored absolute path,
    // the best volume's copy, else the first mounted copy whose content is this file.
    QCoro::Task<QString> resolvePreviewPath();
    // What to draw in an area of this size now; starts the path search, a decode or
    // the Quick Look fallback at most once per file, path and area, and redraws when
    // one of them ends.
    PreviewContent preview(QSize area);
    // Opens the newest copy of this computer that exists; else a notice.
    QCoro::Task<> openFileCopy();
    // Left, Right and Escape on key-down; true when handled (others are passed on).
    bool handleKey(int key, bool autoRepeat);

    // FileTagPanel.
    QString fingerprint() const override { return file().id; }
    const SqlExecutor &database() const override;
    void onChanged() override;
    QString tagInput() const override { return m_tagInput; }
    QString descriptionInput() const override { return m_descriptionInput; }
    QStringList tags() const override { return m_tags; }
    void appendTagToList(const QString &tag) override;
    void removeTagFromList(const QString &tag) override;
    void setTagSuggestions(const QStringList &tags) override;
    bool exists() const override { return m_shown; }

    // How many image decodes and Quick Look requests were started (tests).
    int decodesStarted() const { return m_decodesStarted; }
    int quickLookRequests() const { return m_quickLookRequests; }

    static constexpr qint64 kQuickLookLimitMs = 8'000;
    static constexpr qint64 kNoticeMs = 4'000;

signals:
    void changed();

private:
    explicit FileDetailsPanel(FileDetailsHost &host);
    void resetForFile();
    void startResolve();
    PreviewContent thumbOr(PreviewContent::Kind fallback) const;
    PreviewContent imagePreview(const QString &path, QSize area);
    PreviewContent quickLookPreview(const QString &path);
    bool onMountedDisk(const QString &path) const;

    struct Decoded {
        QString fingerprint;
        QString path;
        QSize area;
        bool finished = false;
        QImage image;
    };
    struct QuickLook {
        QString fingerprint;
        QString path;
        bool finished = false;
        QImage image;
        quint64 id = 0;
    };

    FileDetailsHost &m_host;
    std::weak_ptr<FileDetailsPanel> m_self;
    DetailPanel m_inputs;
    bool m_shown = false;
    bool m_everShown = false;
    QStringList m_tags;
    QString m_tagInput;
    QString m_descriptionInput;
    QList<FileLocation> m_locations;
    QStringList m_tagSuggestions;
    std::optional<QString> m_thumbnailsFolder;

    // Preview caches, dropped with the file.
    std::optional<QPair<QString, QString>> m_previewPath; // fingerprint, absolute path
    bool m_resolving = false;
    std::optional<VolumeRootMap> m_unresolvedWith; // roots of the last search that found nothing
    std::optional<Decoded> m_decoded;
    std::optional<QuickLook> m_quickLook;
    Timer m_quickLookLimit;
    quint64 m_nextRequestId = 0;
    mutable std::optional<QPair<QString, QImage>> m_thumbImage; // path, image
    int m_decodesStarted = 0;
    int m_quickLookRequests = 0;
};

} // namespace corvanta
