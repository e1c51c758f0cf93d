#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QImage>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"

class QWidget;

namespace corvanta {

class FileDetailsPanel;

// The related files as a grid of five columns: cells are painted only where they are in
// view, and only their cached thumbnails are read, off the event loop and at the size
// shown, so thousands of files open as fast as ten and cost no widget or image each.
class RelatedFilesGrid final : public QAbstractScrollArea {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RelatedFilesGrid)
public:
    static constexpr int kColumns = 5;
    static constexpr int kGap = 8;
    static constexpr double kWidthToHeight = 0.85;
    static constexpr int kMaxReading = 4;

    // `thumbnailsFolder`: the cache folder of the thumbnails; none shows every cell's sign.
    RelatedFilesGrid(QList<MapPin> files, std::optional<QString> thumbnailsFolder, QWidget *parent = nullptr);
    ~RelatedFilesGrid() override;

    const QList<MapPin> &files() const { return m_files; }
    QSize cellSize() const;
    QRect cellRect(int index) const; // viewport coordinates
    int indexAt(const QPoint &point) const;
    // First and last cells in view (last < first when none).
    QPair<int, int> cellsInView() const;
    int imagesHeld() const { return int(m_images.size()); }
    int reading() const { return m_reading; }
    int paints() const { return m_paints; }

    std::function<void(const MapPin &)> onChosen;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void updateGeometries();
    // Reads the thumbnails of the cells in view, a few at a time; lets the others go.
    void refreshVisible();
    void pump();

    QList<MapPin> m_files;
    std::optional<QString> m_folder;
    QHash<QString, QImage> m_images; // by fingerprint; a null image: no thumbnail
    QList<QString> m_queue;
    QSet<QString> m_wanted;
    int m_reading = 0;
    int m_paints = 0;
    int m_pressed = -1;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The related-files button of the file details panel: a 640 x 480 grid of the files
// that belong with the shown one; choosing one shows it in the panel. Escape, the
// window's close button and the close button change nothing.
QCoro::Task<> showRelatedFiles(QWidget *parent, std::shared_ptr<FileDetailsPanel> panel);

} // namespace corvanta
