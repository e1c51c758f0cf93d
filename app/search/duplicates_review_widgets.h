#pragma once

#include <QAbstractScrollArea>
#include <QCache>
#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QSet>
#include <QStyle>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "search/duplicates_review_screen.h"

class QLabel;
class QPushButton;
class QProgressBar;
class QStackedWidget;
class QTabBar;
class QVariantAnimation;

namespace corvanta {

// The style's icons as a view paints them, looked up once: each look-up loads the
// icon's files again. Cleared when the style changes.
class StyleIcons {
public:
    const QIcon &of(const QWidget &widget, QStyle::StandardPixmap which);
    void clear() { m_icons.clear(); }

private:
    QHash<int, QIcon> m_icons;
};

// One painted piece of a card or tile: where it is, what it shows, what a press does.
struct CardPart {
    enum class Role {
        Frame,
        VolumeHeader,
        FolderBox, // value: the folder; kept: green
        Text,
        FaintText,
        Count, // value: "amber" or "faint"
        OpenFolder, // value: the folder
        Pin, // value: the folder; kept: the folder to empty
        Expander, // press: toggle
        PairRow, // pair: its index; press: preview
        Thumb, // pair: its index; press: preview
        NameLink, // value: the path to open ("" opens nothing)
        Chip // value: the choice; kept: selected; struck: Photos library
    };
    Role role = Role::Text;
    QRect rect;
    QString text;
    QString value;
    QString tooltip;
    int pair = -1;
    bool kept = false;
    bool struck = false;
    bool bold = false;
};

// The content tab (one card per folder pair) or the same-folder tab (one card per
// folder, one row per pair): rows painted, none built per row; a change repaints the
// row it touches.
class DuplicatePairListView final : public QAbstractScrollArea {
    Q_OBJECT
public:
    DuplicatePairListView(std::shared_ptr<DuplicatesReviewScreen> screen, ReviewTab tab, QWidget *parent = nullptr);
    ~DuplicatePairListView() override;

    int rowCount() const { return int(m_rows.size()); }
    // Rows: a volume header (group -1) or a card.
    int groupOfRow(int row) const { return m_rows.at(row).group; }
    QRect rowRect(int row) const;
    QList<CardPart> partsOfRow(int row) const;
    // How many times rows were laid out from the lists (a list change only).
    int rebuilds() const { return m_rebuilds; }
    QSize minimumSizeHint() const override { return {0, 0}; }
    QSize sizeHint() const override { return {0, 0}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Row {
        int group = -1;
        QString volume; // a header's only
        int top = 0;
        int height = 0;
        bool measured = false;
    };
    const QList<FolderPairGroup> &groups() const;
    void rebuild();
    void relayoutFrom(int row);
    void retopFrom(int row);
    int rowHeight(int row) const;
    int rowAt(int y) const;
    bool isExpanded(const FolderPairGroup &group) const;
    void onChanged(const ReviewChange &change);
    void updateRow(int row);
    void updateScrollBar();
    QUrl thumbUrl(const QString &hash) const;

    std::shared_ptr<DuplicatesReviewScreen> m_screen;
    ReviewTab m_tab;
    QList<Row> m_rows;
    QSet<QUrl> m_wanted;
    StyleIcons m_icons;
    bool m_focusedOnce = false;
    int m_rebuilds = 0;
};

// The close-shot tab: tiles four a row, thumbnails loaded as tiles come into view.
class CloseShotGridView final : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kColumns = 4;
    static constexpr int kGap = 8;
    static constexpr int kMargin = 6;

    explicit CloseShotGridView(std::shared_ptr<DuplicatesReviewScreen> screen, QWidget *parent = nullptr);

    QRect tileRect(int index) const;
    QRect markButtonRect(int index) const;
    QSize tileSize() const;
    // The tile's lines as painted: name, folder, size and time.
    QStringList tileTexts(int index) const;
    QString folderTooltip(int index) const;
    QSize minimumSizeHint() const override { return {0, 0}; }
    QSize sizeHint() const override { return {0, 0}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int indexAt(const QPoint &point) const;
    void updateScrollBar();
    QImage imageFor(const CloseShotPhoto &photo, const QSize &size, bool *pending);
    qreal markLevel(int index) const;

    std::shared_ptr<DuplicatesReviewScreen> m_screen;
    QCache<QString, QImage> m_images; // path -> decoded at tile size
    QSet<QString> m_failed;
    QHash<int, QVariantAnimation *> m_animations;
    StyleIcons m_icons;
};

// The review dialog: tabs, explanation, the tab's view or the progress, the foot.
class DuplicatesReviewDialog final : public QDialog {
    Q_OBJECT
public:
    DuplicatesReviewDialog(std::shared_ptr<DuplicatesReviewScreen> screen, QWidget *parent = nullptr);
    ~DuplicatesReviewDialog() override;

    const std::shared_ptr<DuplicatesReviewScreen> &screen() const { return m_screen; }
    QTabBar *tabBar() const { return m_tabBar; }
    QLabel *explanation() const { return m_explanation; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *trashButton() const { return m_trash; }
    QLabel *messageLabel() const { return m_message; }
    QWidget *progressView() const { return m_progressPage; }
    QProgressBar *progressBar() const { return m_progressBar; }
    QLabel *progressName() const { return m_progressName; }
    QLabel *progressCount() const { return m_progressCount; }
    // The view of a tab, made when first shown; null before.
    QWidget *viewOf(ReviewTab tab) const;
    QWidget *currentView() const;

private:
    void redraw(const ReviewChange &change);
    void showSelectedTab();
    QWidget *makeView(ReviewTab tab);

    std::shared_ptr<DuplicatesReviewScreen> m_screen;
    QTabBar *m_tabBar = nullptr;
    QLabel *m_explanation = nullptr;
    QStackedWidget *m_stack = nullptr;
    QHash<int, QWidget *> m_views;
    QWidget *m_progressPage = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QLabel *m_progressName = nullptr;
    QLabel *m_progressCount = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_trash = nullptr;
};

// The warning before an annotated file is marked or chosen; OK closes it.
QDialog *annotatedFileWarning(const QStringList &tags, const QStringList &descriptions, QWidget *parent);
// Asks before a removal leaves files without any verified copy; Cancel is the default.
QDialog *lastCopiesConfirmation(qint64 files, QWidget *parent);

// The preview over the review: a video's thumbnail and the open button, or a photo
// to zoom and pan. Escape, the cross and a click beside the face close it.
QDialog *showDuplicatePreview(
    const DuplicatesFindings &findings, const QString &hash, const QString &path, bool isVideo, QWidget *parent);

} // namespace corvanta
