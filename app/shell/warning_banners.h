#pragma once

#include <QList>
#include <QWidget>

#include <memory>

#include "shell/home_warnings.h"

class QVBoxLayout;

namespace corvanta {

class HomeCommands;
class HomeController;

// The strip of up to five banners under the control panel, in their fixed order.
class WarningBanners final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WarningBanners)
public:
    WarningBanners(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent = nullptr);

    void sync();
    // The banners shown now, top to bottom.
    const QList<BannerKind> &shown() const { return m_shown; }
    // The banner widget of a kind, or nullptr when it is not shown.
    QWidget *banner(BannerKind kind) const;

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *makeBanner(BannerKind kind);

    HomeController &m_home;
    std::shared_ptr<HomeCommands> m_commands;
    QVBoxLayout *m_column;
    QList<BannerKind> m_shown;
    QList<QWidget *> m_widgets;
    QString m_key;
};

} // namespace corvanta
