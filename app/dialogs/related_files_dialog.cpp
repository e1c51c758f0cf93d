#include "dialogs/related_files_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "catalogue/catalogue_database.h"
#include "core/detached.h"
#include "dialogs/dialog_routines.h"
#include "dialogs/file_details.h"
#include "dialogs/related_files.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr int kColumns = 5;
constexpr int kGap = 8;
constexpr double kWidthToHeight = 0.85;
const QSize kContentSize(640, 480);

// One related file: its cached thumbnail filling the width, or an image sign on dark,
// and its name on one line.
class RelatedCell final : public QWidget {
public:
    RelatedCell(MapPin pin, std::optional<QString> thumb, int width, QWidget *parent)
        : QWidget(parent)
        , m_pin(std::move(pin))
    {
        setObjectName(QStringLiteral("relatedCell"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(width, int(width / kWidthToHeight));
        setToolTip(m_pin.name);
        if (thumb)
            m_image = QImage(*thumb);
    }
    const MapPin &pin() const { return m_pin; }
    std::function<void(const MapPin &)> onChosen;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const int nameHeight = fontMetrics().height() + 4;
        const QRect picture(0, 0, width(), height() - nameHeight);
        if (!m_image.isNull()) {
            // Fills the width; what does not fit the height is cut off.
            const QImage scaled = m_image.scaledToWidth(picture.width(), Qt::SmoothTransformation);
            const int top = qMax(0, (scaled.height() - picture.height()) / 2);
            painter.drawImage(picture.topLeft(), scaled, QRect(0, top, picture.width(), picture.height()));
        } else {
            painter.fillRect(picture, QColor(0x2a, 0x2a, 0x2e));
            painter.setPen(QColor(0xb0, 0xb0, 0xb8));
            QFont big = font();
            big.setPointSizeF(big.pointSizeF() * 2.5);
            painter.setFont(big);
            painter.drawText(picture, Qt::AlignCenter, QStringLiteral("\U0001F5BC"));
            painter.setFont(font());
        }
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect nameRect(0, picture.bottom() + 2, width(), nameHeight - 2);
        // drawText never reads markup.
        painter.drawText(
            nameRect, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(m_pin.name, Qt::ElideRight, width()));
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onChosen)
            onChosen(m_pin);
    }

private:
    MapPin m_pin;
    QImage m_image;
};

void fillDialog(QDialog *dialog, QStackedWidget *stack, const QList<MapPin> &files, const QString &shownId,
    const std::shared_ptr<FileDetailsPanel> &panel)
{
    QList<MapPin> others;
    for (const MapPin &pin : files) {
        if (pin.id != shownId)
            others.append(pin);
    }
    if (others.isEmpty()) {
        stack->setCurrentIndex(1);
        return;
    }
    auto *scroll = static_cast<QScrollArea *>(stack->widget(2));
    auto *grid = new QWidget;
    auto *layout = new QGridLayout(grid);
    layout->setSpacing(kGap);
    layout->setContentsMargins(0, 0, 0, 0);
    const int scrollBar = scroll->verticalScrollBar() ? scroll->verticalScrollBar()->sizeHint().width() : 0;
    const int width = (kContentSize.width() - scrollBar - (kColumns - 1) * kGap) / kColumns;
    for (qsizetype i = 0; i < others.size(); ++i) {
        auto *cell = new RelatedCell(others.at(i), panel->thumbnailCachePath(others.at(i).id), width, grid);
        cell->onChosen = [dialog](const MapPin &pin) { closeDialogWith(*dialog, QVariant::fromValue(pin)); };
        layout->addWidget(cell, int(i / kColumns), int(i % kColumns), Qt::AlignLeft | Qt::AlignTop);
    }
    layout->setRowStretch(int((others.size() - 1) / kColumns) + 1, 1);
    layout->setColumnStretch(kColumns, 1);
    scroll->setWidget(grid);
    stack->setCurrentIndex(2);
}

} // namespace

QCoro::Task<> showRelatedFiles(QWidget *parent, std::shared_ptr<FileDetailsPanel> panel)
{
    if (!panel || !panel->inputs().database)
        co_return;
    const MapPin shown = panel->file();
    const AppLocalizations &t = currentTexts();

    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("relatedFilesDialog"));
    dialog->setWindowTitle(relatedFilesTitle(shown.path));
    auto *column = new QVBoxLayout(dialog);
    auto *stack = new QStackedWidget(dialog);
    stack->setFixedSize(kContentSize);
    auto *loading = new QLabel(QStringLiteral("\u231B"), stack);
    loading->setObjectName(QStringLiteral("relatedLoading"));
    loading->setAlignment(Qt::AlignCenter);
    auto *empty = new QLabel(QStringLiteral("Nessun altro file trovato qui."), stack);
    empty->setObjectName(QStringLiteral("relatedEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    auto *scroll = new QScrollArea(stack);
    scroll->setObjectName(QStringLiteral("relatedGrid"));
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stack->addWidget(loading);
    stack->addWidget(empty);
    stack->addWidget(scroll);
    column->addWidget(stack);
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *close = buttons->addButton(t.closeText(), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("close"));
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });
    column->addWidget(buttons);

    // The catalogue is held until the answer is in.
    std::shared_ptr<CatalogueDatabase> database = panel->inputs().database;
    QCoro::Task<QList<MapPin>> searching = loadRelatedFiles(*database, shown);
    runDetached(dialog, std::move(searching),
        std::function<void(QList<MapPin>)>([dialog, stack, shownId = shown.id, panel, database](QList<MapPin> files) {
            fillDialog(dialog, stack, files, shownId, panel);
        }));

    QCoro::Task<std::optional<MapPin>> showing = showDialog<MapPin>(dialog);
    const std::optional<MapPin> chosen = co_await std::move(showing);
    if (chosen && panel->isShown() && panel->inputs().onShowFile)
        panel->inputs().onShowFile(*chosen);
}

} // namespace corvanta
