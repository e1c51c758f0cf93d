#pragma once

#include <QAbstractButton>
#include <QEasingCurve>
#include <QList>
#include <QWidget>

#include <functional>

#include "platform/clock.h"

class QLabel;
class QPropertyAnimation;
class QScrollArea;
class QToolButton;

namespace corvanta {

// One dot of the tour's footer: a pill whose width and colour follow whether its page
// is the one shown.
class TourDot final : public QAbstractButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TourDot)
    Q_PROPERTY(qreal activeness READ activeness WRITE setActiveness)
public:
    explicit TourDot(QWidget *parent = nullptr);

    qreal activeness() const { return m_activeness; }
    void setActiveness(qreal value);
    // Animates towards the shown (1) or not shown (0) form.
    void setCurrent(bool current);
    bool isCurrent() const { return m_current; }
    // The pill's width as drawn now.
    qreal pillWidth() const;
    const QPropertyAnimation &animation() const { return *m_animation; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_activeness = 0;
    bool m_current = false;
    QPropertyAnimation *m_animation;
};

// The self-running presentation of the application: 13 pages turned every 20 s, with
// back, next, play/pause and a dot per page. Given onClose it shows a close button that
// calls it; without one nothing in the tour closes it.
class FeatureTour final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FeatureTour)
    Q_PROPERTY(qreal pagePosition READ pagePosition WRITE setPagePosition)
public:
    static constexpr int kPageCount = 13;
    static constexpr qint64 kAutoAdvanceMs = 20'000;
    static constexpr int kGoToPageMs = 400;
    static constexpr int kTickTurnMs = 450;

    explicit FeatureTour(std::function<void()> onClose = {}, QWidget *parent = nullptr);
    ~FeatureTour() override;

    // The page nearest the pager's position (0..12), also in the middle of a swipe.
    int currentPage() const { return m_currentPage; }
    bool paused() const { return m_paused; }
    bool autoAdvanceRunning() const { return m_autoAdvance.isActive(); }

    // Animates to the page in 400 ms and starts the 20 s period afresh.
    void goToPage(int page);
    // The play/pause button.
    void togglePaused();

    // The pager's position in pages (0 shows page 1); animated, and set by a swipe.
    qreal pagePosition() const { return m_position; }
    void setPagePosition(qreal position);
    const QPropertyAnimation &pageAnimation() const { return *m_animation; }
    // Ease-in-out, the cubic (0.42, 0), (0.58, 1).
    static QEasingCurve pageCurve();

    QAbstractButton *backButton() const;
    QAbstractButton *nextButton() const;
    QAbstractButton *playPauseButton() const;
    // Null without onClose.
    QAbstractButton *closeButton() const;
    TourDot *dot(int page) const { return m_dots.value(page); }
    QWidget *page(int index) const { return m_pages.value(index); }
    // Each page's headline as shown.
    QStringList headlines() const;

signals:
    void currentPageChanged(int page);

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildTexts();
    void layOutPages();
    void restartAutoAdvance();
    void tick();
    void animateTo(int page, int ms);
    void followPosition(qreal position);
    void syncFooter();
    void applyPositionToPager();

    std::function<void()> m_onClose;
    QLabel *m_reviewHint = nullptr;
    QLabel *m_pauseHint = nullptr;
    QToolButton *m_close = nullptr;
    QScrollArea *m_pager = nullptr;
    QWidget *m_strip = nullptr;
    QList<QWidget *> m_pages;
    QToolButton *m_back = nullptr;
    QToolButton *m_next = nullptr;
    QToolButton *m_playPause = nullptr;
    QList<TourDot *> m_dots;
    QPropertyAnimation *m_animation = nullptr;
    Timer m_autoAdvance;
    qreal m_position = 0;
    int m_currentPage = 0;
    bool m_paused = false;
    bool m_applying = false;
    int m_wheelAccumulated = 0;
};

} // namespace corvanta
