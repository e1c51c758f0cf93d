#pragma once

#include <QList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QStackedLayout;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace corvanta {

class ControlPanel;
class ElidedLabel;
class HomeCommands;
class HomeController;
class StatCardsRow;
class UnsafeFilesList;
class WarningBanners;

// The panes that later work provides (map panel, file grid, detail panel, location
// browser). A pane is built once, gets the controller and follows its redraws
// itself; without a builder the screen shows a plain placeholder in its place.
struct HomePaneBuilders {
    std::function<QWidget *(HomeController &, QWidget *parent)> mapPanel;
    std::function<QWidget *(HomeController &, QWidget *parent)> fileGrid;
    std::function<QWidget *(HomeController &, QWidget *parent)> detailPanel;
    std::function<QWidget *(HomeController &, QWidget *parent)> locationBrowser;
};
HomePaneBuilders &homePaneBuilders();

// A turning arc for waits of unknown length.
class Spinner final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Spinner)
public:
    explicit Spinner(int px, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_px, m_px}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_px;
    int m_angle = 0;
    int m_timer = 0;
};

// The whole home screen: the start-up view until the start-up ends, then the
// control panel, the banner strip and the body row (map column and right pane),
// chosen from the controller's fields on every redraw.
class HomeLayout final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeLayout)
public:
    HomeLayout(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent = nullptr);
    ~HomeLayout() override;

    void sync();

    // Regions, for the screen's tests.
    enum class RightPane {
        LocationBrowser,
        DetailPanel,
        FileList
    };
    enum class ListShape {
        UnsafeList,
        Pins,
        Empty
    };
    bool showsStartupView() const;
    QLabel *startupHint() const { return m_hint; }
    ControlPanel *controlPanel() const { return m_panel; }
    WarningBanners *banners() const { return m_banners; }
    bool showsMapColumn() const;
    RightPane rightPane() const { return m_rightKind; }
    int rightPaneWidth() const;
    ListShape listShape() const { return m_shape; }
    StatCardsRow *dashboard() const { return m_dashboard; }
    UnsafeFilesList *unsafeList() const { return m_unsafeList; }
    bool showsDashboard() const;
    bool showsBackupOverlay() const;
    QString emptyMessage() const;
    QString mapStatusLine() const;
    QString selectionText() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildStartupView();
    QWidget *buildMapColumn();
    QWidget *buildFileListPane();
    QWidget *pane(const std::function<QWidget *(HomeController &, QWidget *)> &builder, const QString &name);
    QString unsafeCountText() const;
    void syncMapColumn();
    void syncFileList();

    HomeController &m_home;
    std::shared_ptr<HomeCommands> m_commands;
    QStackedLayout *m_stack;
    QWidget *m_startupView;
    QLabel *m_startingUp;
    QLabel *m_hint;
    QWidget *m_mainView;
    ControlPanel *m_panel;
    WarningBanners *m_banners;
    QWidget *m_mapColumn;
    ElidedLabel *m_mapStatus;
    QLabel *m_mapUnsafe;
    QWidget *m_mapStatusRow;
    QWidget *m_backupOverlay;
    // While the first scan of a new catalogue runs, the feature tour stands over the
    // map cell; it goes when the scan ends.
    QWidget *m_mapCell = nullptr;
    QWidget *m_firstScanTour = nullptr;
    QLabel *m_overlayText;
    QToolButton *m_overlayStop;
    QStackedWidget *m_right;
    QWidget *m_browserPane;
    QWidget *m_detailPane;
    QWidget *m_listPane;
    RightPane m_rightKind = RightPane::FileList;
    // File list pane.
    QStackedWidget *m_shapes;
    QWidget *m_unsafeShape;
    QLabel *m_unsafeHeaderText;
    UnsafeFilesList *m_unsafeList;
    QWidget *m_pinsShape;
    QWidget *m_selectionBar;
    QLabel *m_selectionText;
    QToolButton *m_removeButton;
    QWidget *m_statusGroup;
    ElidedLabel *m_listStatus;
    QLabel *m_listUnsafe;
    QWidget *m_unsafeGroup;
    QLabel *m_unsafeGroupText;
    QToolButton *m_unsafeMakeSafe;
    QWidget *m_pinsHeader;
    StatCardsRow *m_dashboard;
    QWidget *m_emptyShape;
    QWidget *m_emptyBackBar;
    QLabel *m_emptyIcon;
    Spinner *m_emptySpinner;
    QLabel *m_emptyText;
    ListShape m_shape = ListShape::Empty;
    QList<QToolButton *> m_backButtons;
    QList<QToolButton *> m_makeSafeButtons;
    QLabel *m_headName;
    QLabel *m_headModified;
    QLabel *m_headSize;
};

} // namespace corvanta
