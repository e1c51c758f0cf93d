#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QSet>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QWidget>

#include "shell/browser_actions.h"
#include "shell/location_browser.h"
#include "shell/thumbnail_loader.h"

class QLabel;
class QStackedWidget;
class QToolButton;

namespace corvanta {

class ElidedLabel;
class HomeController;

// The sorted copy of the level's rows: made again only when the rows or the sort change.
class BrowserRowsModel final : public QAbstractListModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrowserRowsModel)
public:
    explicit BrowserRowsModel(QObject *parent = nullptr)
        : QAbstractListModel(parent)
    { }
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_sorted.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    // True when it sorted again.
    bool follow(const QList<BrowserEntry> &entries, const QString &sortKey, bool ascending);
    const BrowserEntry &row(int index) const { return m_sorted.at(index); }
    const QList<BrowserEntry> &rows() const { return m_sorted; }

private:
    QList<BrowserEntry> m_source; // shared with the controller's list, never copied
    QString m_sortKey;
    bool m_ascending = true;
    QList<BrowserEntry> m_sorted;
};

// Where the parts of a row lie, for painting and for the clicks.
struct BrowserRowGeometry {
    QRect thumb, name, size, date, locations, safety, trailing, action;
    static BrowserRowGeometry of(const QRect &row);
};

// The list: rows painted by a delegate as they come into view, no widget per row.
class BrowserListView final
    : public QListView
    , public BrowserViewport {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrowserListView)
public:
    static constexpr int kRowHeight = 80;
    static constexpr int kThumbShown = 72;
    static constexpr int kThumbDecoded = 144;

    BrowserListView(HomeController &home, QWidget *parent = nullptr);
    ~BrowserListView() override;

    BrowserRowsModel &rows() { return m_model; }
    ThumbnailLoader &thumbnails() { return m_loader; }
    HomeController &home() const { return m_home; }
    // The thumbnail address of a file row, or an empty address when it gets an icon.
    QUrl thumbnailFor(const BrowserEntry &entry) const;
    // Acts on the row at a point of the viewport as a click there would.
    void clickAt(const QPoint &point, Qt::MouseButton button);
    // The tooltip of the row's button at a point of the viewport (scan a volume, delete a
    // file), empty elsewhere.
    QString tooltipAt(const QPoint &point) const;

    qreal scrollOffset() const override;
    void scrollToOffset(qreal offset) override;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    HomeController &m_home;
    BrowserRowsModel m_model;
    ThumbnailLoader m_loader;
};

// The location browser panel: header, column headers, rows; follows the controller's
// redraws and hands every action to the controller.
class LocationBrowserPanel final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocationBrowserPanel)
public:
    LocationBrowserPanel(HomeController &home, QWidget *parent = nullptr);
    ~LocationBrowserPanel() override;

    void sync();

    // For the panel's tests.
    BrowserListView *list() const { return m_list; }
    QString breadcrumb() const;
    QLabel *countLabel() const { return m_count; }
    QToolButton *onlyHereButton() const { return m_onlyHere; }
    QToolButton *backButton() const { return m_back; }
    QToolButton *showOnMapButton() const { return m_showOnMap; }
    QToolButton *folderGeotagButton() const { return m_folderGeotag; }
    QToolButton *headerButton(const QString &sortKey) const;
    bool showsLoading() const;

private:
    HomeController &m_home;
    QToolButton *m_close;
    QToolButton *m_back;
    QToolButton *m_onlyHere;
    QLabel *m_count;
    ElidedLabel *m_crumb;
    QToolButton *m_showOnMap;
    QToolButton *m_folderGeotag;
    QList<QToolButton *> m_headers;
    QStackedWidget *m_body;
    QLabel *m_backupText;
    BrowserListView *m_list;
};

} // namespace corvanta
