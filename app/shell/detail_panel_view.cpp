#include "shell/detail_panel_view.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/format_bytes.h"
#include "shell/home_controller.h"
#include "shell/home_icons.h"
#include "shell/home_layout.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

QLabel *plain(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QToolButton *button(QWidget *parent, HomeIcon icon, const QString &name)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setText(iconGlyph(icon));
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

} // namespace

DetailPanelView::DetailPanelView(HomeController &home, QWidget *parent)
    : QWidget(parent)
    , m_home(home)
{
    setObjectName(QStringLiteral("detailPanel"));
    setFocusPolicy(Qt::StrongFocus);
    auto *col = new QVBoxLayout(this);
    auto *bar = new QHBoxLayout;
    m_close = button(this, HomeIcon::Close, QStringLiteral("close"));
    m_previous = button(this, HomeIcon::ArrowLeft, QStringLiteral("previous"));
    m_next = button(this, HomeIcon::Chevron, QStringLiteral("next"));
    m_delete = button(this, HomeIcon::Delete, QStringLiteral("delete"));
    bar->addWidget(m_close);
    bar->addStretch(1);
    bar->addWidget(m_previous);
    bar->addWidget(m_next);
    bar->addWidget(m_delete);
    col->addLayout(bar);
    m_name = plain(this);
    QFont big = m_name->font();
    big.setBold(true);
    m_name->setFont(big);
    m_date = plain(this);
    m_size = plain(this);
    m_path = plain(this);
    col->addWidget(m_name);
    col->addWidget(m_date);
    col->addWidget(m_size);
    col->addWidget(m_path);
    col->addStretch(1);
    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_panel)
            m_panel->onClose();
    });
    connect(m_previous, &QToolButton::clicked, this, [this] {
        if (m_panel && m_panel->onPrevious)
            m_panel->onPrevious();
    });
    connect(m_next, &QToolButton::clicked, this, [this] {
        if (m_panel && m_panel->onNext)
            m_panel->onNext();
    });
    connect(m_delete, &QToolButton::clicked, this, [this] {
        if (m_panel)
            m_panel->onDelete();
    });
    sync();
}

QString DetailPanelView::nameText() const
{
    return m_name->text();
}

void DetailPanelView::sync()
{
    const std::optional<MapPin> &shown = m_home.map().selectedPin();
    if (!shown || m_home.browserOpen) {
        m_panel.reset();
        return;
    }
    const bool newFile = !m_panel || m_panel->file.id != shown->id;
    m_panel = buildDetailPanel(m_home, *shown);
    const MapPin &pin = m_panel->file;
    const AppLocalizations &texts = currentTexts();
    m_name->setText(pin.name);
    m_date->setText(pin.createdAt ? QDateTime::fromMSecsSinceEpoch(*pin.createdAt).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                  : QString());
    m_size->setText(pin.size > 0 ? formatBytes(pin.size) : QString());
    m_path->setText(pin.path);
    m_close->setToolTip(texts.closeText());
    m_previous->setEnabled(m_panel->hasPrevious);
    m_next->setEnabled(m_panel->hasNext);
    if (newFile && isVisible())
        setFocus(Qt::OtherFocusReason);
}

void DetailPanelView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Shown in place of the grid: the arrows and Escape come here.
    if (m_panel)
        setFocus(Qt::OtherFocusReason);
}

void DetailPanelView::keyPressEvent(QKeyEvent *event)
{
    if (!m_panel) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Escape also reaches the program's own handler (scans, backups), which sees every key first.
    switch (event->key()) {
    case Qt::Key_Left:
        if (m_panel->onPrevious)
            m_panel->onPrevious();
        break;
    case Qt::Key_Right:
        if (m_panel->onNext)
            m_panel->onNext();
        break;
    case Qt::Key_Escape:
        m_panel->onClose();
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

namespace {

// Set when the library loads, as the other panes are.
const bool registered = [] {
    homePaneBuilders().detailPanel = [](HomeController &home, QWidget *parent) -> QWidget * {
        auto *panel = new DetailPanelView(home, parent);
        QObject::connect(&home, &HomeController::changed, panel, &DetailPanelView::sync);
        return panel;
    };
    return true;
}();

} // namespace

} // namespace corvanta
