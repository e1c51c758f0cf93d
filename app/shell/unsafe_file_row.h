#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QList>
#include <QListView>
#include <QSet>
#include <QUrl>
#include <QVariantMap>

namespace corvanta {

class HomeController;
class ThumbnailLoader;

// What one row of the unsafe-files list shows, worked out from its row when painted.
struct UnsafeRowFacts {
    QString hash;
    QString name;
    QString path;
    bool phoneOnly = false; // no copy on any volume
    bool docOrAudio = false;
    qint64 copies = 0;
    QString stateText; // "solo dispositivo", "salvato — da copiare su backup" or empty
    QColor stateColour;
    QString dateText;
    QString sizeText;
    QString tooltip; // plain text
    QUrl thumbnail; // empty without a fingerprint
};
UnsafeRowFacts unsafeRowFacts(const QVariantMap &row, qint64 refreshCounter);

// The rows of `unsafeFiles`, held shared (never copied) and replaced only when the list
// itself is replaced.
class UnsafeFilesModel final : public QAbstractListModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnsafeFilesModel)
public:
    explicit UnsafeFilesModel(QObject *parent = nullptr)
        : QAbstractListModel(parent)
    { }
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    const QList<QVariantMap> &rows() const { return m_rows; }
    // False when `rows` is the list already held.
    bool follow(const QList<QVariantMap> &rows);

private:
    QList<QVariantMap> m_rows;
};

// The unsafe-files list: one painted row per file, laid out and painted only where it is
// in view, so a list of 100,000 files opens as fast as one of ten and costs no widget per
// row. Thumbnails are asked for the rows in view only. A click opens the file's detail; the
// remove button of a phone-only row drops its record at once.
class UnsafeFilesList final : public QListView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnsafeFilesList)
public:
    static constexpr int kRowHeight = 44;
    static constexpr int kThumbBox = 34;
    static constexpr int kThumbPx = 68;
    static constexpr int kLead = 46; // thumbnail cell, as the column headings have it
    static constexpr int kDateWidth = 110;
    static constexpr int kSizeWidth = 62;
    static constexpr int kEndWidth = 28;

    UnsafeFilesList(HomeController &home, ThumbnailLoader &loader, QWidget *parent = nullptr);
    ~UnsafeFilesList() override;

    // Follows the controller's redraw: a new list of rows, or a new thumbnail counter.
    void sync();

    const QList<QVariantMap> &rows() const { return m_model->rows(); }
    int modelResets() const { return m_resets; }
    // First and last rows in view (last < first when none).
    QPair<int, int> rowsInView() const;
    QRect rowRect(int row) const { return visualRect(m_model->index(row)); }
    // The remove button of a phone-only row, in viewport coordinates; empty otherwise.
    QRect removeButtonRect(int row) const;
    HomeController &home() const { return m_home; }
    ThumbnailLoader &loader() const { return m_loader; }
    qint64 refreshCounter() const { return m_counter; }

    QSize minimumSizeHint() const override { return {0, 0}; }
    QSize sizeHint() const override { return {0, 0}; }

protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *) override { }
    bool viewportEvent(QEvent *event) override;

private:
    // Asks for the thumbnails of the rows in view and drops the rest.
    void refreshVisible();

    HomeController &m_home;
    ThumbnailLoader &m_loader;
    UnsafeFilesModel *m_model;
    int m_resets = 0;
    qint64 m_counter = -1;
    QSet<QUrl> m_wanted;
    int m_pressedRow = -1;
};

} // namespace corvanta
