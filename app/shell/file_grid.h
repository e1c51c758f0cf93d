#pragma once

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QUrl>

#include <optional>

#include "core/path_service.h"
#include "map/map_pin.h"
#include "shell/file_actions.h"

namespace corvanta {

class HomeController;
class ThumbnailLoader;

// The shown pins as the grid's model: the list is held (shared, not copied) and
// replaced only when the pins themselves change.
class FileGridModel final : public QAbstractListModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileGridModel)
public:
    explicit FileGridModel(QObject *parent = nullptr)
        : QAbstractListModel(parent)
    { }
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_pins.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    const QList<MapPin> &pins() const { return m_pins; }
    // A list with other files (or another order) resets the model; the same files
    // only take the new values.
    bool replace(const QList<MapPin> &pins);

private:
    QList<MapPin> m_pins;
};

// The file grid: square tiles painted by a delegate, no widget per tile. Tile facts
// (shown path, existence, badge) are derived when a tile comes into view and again
// for the visible tiles when the pins are replaced or the volume roots change.
class FileGridView final
    : public QAbstractItemView
    , public GridViewport {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileGridView)
public:
    static constexpr int kMargin = 8;
    static constexpr int kGap = 4;
    static constexpr int kThumbPx = 200;

    FileGridView(HomeController &home, ThumbnailLoader &loader, QWidget *parent = nullptr);
    ~FileGridView() override;

    // Follows the controller's redraw.
    void sync();

    int columns() const;
    int tileSize() const;
    const QList<MapPin> &pins() const { return m_model->pins(); }
    int modelResets() const { return m_resets; }
    // How many times tile facts were worked out (each may test the disk).
    int factsDerived() const { return m_derived; }
    // What a tile in view shows beyond its pin; none before it has been derived.
    std::optional<TileFacts> factsFor(const QString &fingerprint) const;
    // Rows of the tiles in view.
    QPair<int, int> visibleRows() const;
    QRect tileRect(int row) const { return visualRect(m_model->index(row)); }
    // The tooltip of a tile as shown (plain text converted).
    QString tooltipHtml(int row) const;

    // GridViewport.
    qreal scrollOffset() const override;
    void scrollToOffset(qreal offset) override;

    // Its size follows the pane, never the pins.
    QSize minimumSizeHint() const override { return {0, 0}; }
    QSize sizeHint() const override { return {0, 0}; }

    // QAbstractItemView.
    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint &point) const override;

protected:
    QModelIndex moveCursor(CursorAction, Qt::KeyboardModifiers) override { return currentIndex(); }
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &) const override { return false; }
    void setSelection(const QRect &, QItemSelectionModel::SelectionFlags) override { }
    QRegion visualRegionForSelection(const QItemSelection &) const override { return {}; }
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *) override { }
    bool viewportEvent(QEvent *event) override;

private:
    void paintTile(QPainter &p, const QRect &rect, const MapPin &pin);
    // Derives facts and asks for images of the tiles now in view; drops the rest.
    void refreshVisible();
    void forgetFacts();

    HomeController &m_home;
    ThumbnailLoader &m_loader;
    FileGridModel *m_model;
    int m_resets = 0;
    int m_derived = 0;
    // What the shown list was made from, held so its identity stays meaningful.
    QList<MapPin> m_source;
    std::optional<int> m_filter;
    bool m_haveSource = false;
    VolumeRootMap m_roots;
    qint64 m_counter = -1;
    QHash<QString, TileFacts> m_facts;
    QSet<QString> m_deriving;
    quint64 m_factsGeneration = 0;
    QSet<QUrl> m_wanted;
    int m_pressedRow = -1;
};

} // namespace corvanta
