#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineF>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>

#include "shell/home_icons.h"

class QPainter;

namespace corvanta {

// One line of plain text cut with an ellipsis at its right end when it does not fit.
class ElidedLabel final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ElidedLabel)
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    void setText(const QString &text);
    const QString &text() const { return m_text; }
    void setColour(const QColor &colour);
    // Lines the text may wrap onto at word boundaries before the last one is elided.
    void setMaxLines(int lines);
    // The lines painted at the current width.
    QStringList shownLines() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_colour;
    int m_maxLines = 1;
};

// A glyph icon of a given pixel size and colour.
class IconLabel final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IconLabel)
public:
    IconLabel(HomeIcon icon, const QColor &colour, int px, QWidget *parent = nullptr);
    void setIcon(HomeIcon icon, const QColor &colour);
    HomeIcon icon() const { return m_icon; }
    const QColor &colour() const { return m_colour; }

private:
    HomeIcon m_icon;
    QColor m_colour;
    int m_px;
};

// A dashboard card: icon, title over subtitle; a tap runs the action when one is given.
class StatCard final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatCard)
public:
    StatCard(HomeIcon icon, const QColor &iconColour, const QString &title, const QString &subtitle,
        std::function<void()> onTap = {}, QWidget *parent = nullptr);

    // Cards are values: the dashboard sets new fields on the same widget.
    void setFields(HomeIcon icon, const QColor &iconColour, const QString &title, const QString &subtitle,
        std::function<void()> onTap);
    QString title() const;
    QString subtitle() const;
    const QColor &iconColour() const;
    bool isTappable() const { return static_cast<bool>(m_onTap); }
    bool isPressed() const { return m_pressed; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    IconLabel *m_icon;
    ElidedLabel *m_title;
    ElidedLabel *m_subtitle;
    std::function<void()> m_onTap;
    bool m_pressed = false;
};

// A result line of the integrity check.
class VerifyResultRow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VerifyResultRow)
public:
    VerifyResultRow(HomeIcon icon, const QColor &iconColour, const QString &text, QWidget *parent = nullptr);
};

// A coloured count in a rounded box; a count of 0 takes no space.
class CountBadge final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CountBadge)
public:
    CountBadge(qint64 count, const QColor &colour, QWidget *parent = nullptr);
    qint64 count() const { return m_count; }
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont badgeFont() const;

    qint64 m_count;
    QColor m_colour;
};

} // namespace corvanta
