#include "shell/detail_panel_view.h"

#include <QKeyEvent>
#include <QVBoxLayout>

#include "dialogs/file_details_dialog.h"
#include "shell/home_controller.h"
#include "shell/home_layout.h"

namespace corvanta {

DetailPanelView::DetailPanelView(HomeController &home, QWidget *parent)
    : QWidget(parent)
    , m_home(home)
    , m_host(makeFileDetailsHost(home))
{
    setObjectName(QStringLiteral("detailPanel"));
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_details = new FileDetailsDialog(*m_host, this);
    column->addWidget(m_details);
    sync();
}

DetailPanelView::~DetailPanelView()
{
    // The panel goes before the host it calls.
    delete m_details;
}

FileDetailsPanel *DetailPanelView::panel() const
{
    return m_details->panel();
}

void DetailPanelView::sync()
{
    const std::optional<MapPin> &shown = m_home.map().selectedPin();
    if (!shown || m_home.browserOpen()) {
        m_details->clear();
        return;
    }
    m_details->showFile(buildDetailPanel(m_home, *shown));
}

void DetailPanelView::keyPressEvent(QKeyEvent *event)
{
    // Escape also reaches the program's own handler (scans, backups), which sees every key first.
    if (m_details->handleKeyEvent(event)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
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
