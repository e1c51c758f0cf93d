#include "shell/unsafe_file_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/detached.h"
#include "shell/file_actions.h"
#include "shell/file_kinds.h"
#include "shell/home_controller.h"
#include "shell/home_icons.h"
#include "shell/small_elements.h"
#include "shell/thumbnail_loader.h"

namespace corvanta {
namespace {

constexpr int kThumbBox = 34;

QLabel *plain(QWidget *parent, const QString &text = QString())
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

UnsafeFileRow::UnsafeFileRow(HomeController &home, ThumbnailLoader &loader, int index, QWidget *parent)
    : QWidget(parent)
    , m_home(home)
    , m_loader(loader)
    , m_row(home.map().unsafeFiles().value(index))
    , m_index(index)
{
    setObjectName(QStringLiteral("unsafeFileRow"));
    const QString hash = m_row.value(QStringLiteral("hash")).toString();
    const QString name = m_row.value(QStringLiteral("name")).toString();
    const QString path = m_row.value(QStringLiteral("path")).toString();
    const qint64 copies = m_row.value(QStringLiteral("copies")).toLongLong();
    const bool phoneOnly = !m_row.value(QStringLiteral("has_vol_copy")).toBool();
    m_docOrAudio = isDocumentOrAudioName(name);
    if (!hash.isEmpty())
        m_thumb = thumbnailUrl(hash, home.map().thumbRefreshCounter(), path);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 3, 8, 3);
    row->setSpacing(8);
    row->addSpacing(kThumbBox);
    auto *names = new QVBoxLayout;
    names->setSpacing(0);
    m_name = new ElidedLabel(this);
    m_name->setText(name);
    names->addWidget(m_name);
    m_state = plain(this);
    if (phoneOnly) {
        m_state->setText(QStringLiteral("solo dispositivo"));
        m_state->setStyleSheet(QStringLiteral("color: %1;").arg(palette::css(palette::accent())));
    } else if (path.isEmpty()) {
        m_state->setText(QStringLiteral("salvato \u2014 da copiare su backup"));
        m_state->setStyleSheet(QStringLiteral("color: %1;").arg(palette::css(palette::atRisk())));
    }
    m_state->setVisible(!m_state->text().isEmpty());
    names->addWidget(m_state);
    row->addLayout(names, 1);
    m_date = plain(this, unsafeDateText(m_row.value(QStringLiteral("created_at")).toLongLong()));
    m_date->setFixedWidth(110);
    row->addWidget(m_date);
    m_size = plain(this, unsafeSizeText(m_row.value(QStringLiteral("size")).toLongLong()));
    m_size->setFixedWidth(62);
    row->addWidget(m_size);
    if (phoneOnly) {
        m_remove = new QToolButton(this);
        m_remove->setObjectName(QStringLiteral("removeFromCatalogue"));
        m_remove->setAutoRaise(true);
        m_remove->setText(iconGlyph(HomeIcon::Delete));
        m_remove->setStyleSheet(QStringLiteral("color: %1;").arg(palette::css(palette::danger())));
        m_remove->setToolTip(QStringLiteral("Rimuovi dal DB (non presente sul PC)"));
        // No confirmation: the file is not on the computer, only its record goes.
        connect(m_remove, &QToolButton::clicked, this,
            [this, hash] { runDetached(m_home.safety().removeFromCatalogue(hash)); });
        row->addWidget(m_remove);
    } else {
        QLabel *icon = plain(this, iconGlyph(copies != 0 ? HomeIcon::Backup : HomeIcon::Warning));
        icon->setStyleSheet(
            QStringLiteral("color: %1;").arg(palette::css(copies != 0 ? palette::accent() : palette::danger())));
        row->addWidget(icon);
    }
    setToolTip(phoneOnly ? QStringLiteral("(solo dispositivo \u2014 non ancora sincronizzato sul PC)")
                         : Qt::convertFromPlainText(path, Qt::WhiteSpaceNormal));
    setAttribute(Qt::WA_StyledBackground);
    const QColor ground = index % 2 == 0 ? QColor(0x1e, 0x22, 0x28) : QColor(0x24, 0x28, 0x2e);
    setStyleSheet(QStringLiteral("#unsafeFileRow { background: %1; }").arg(ground.name()));
    if (!m_thumb.isEmpty() && !m_docOrAudio)
        connect(&m_loader, &ThumbnailLoader::arrived, this, [this](const QUrl &url) {
            if (url == m_thumb)
                update();
        });
}

UnsafeFileRow::~UnsafeFileRow()
{
    m_loader.forget(this);
}

QString UnsafeFileRow::nameText() const
{
    return m_name->text();
}

QString UnsafeFileRow::stateText() const
{
    return m_state->text();
}

QString UnsafeFileRow::dateText() const
{
    return m_date->text();
}

QString UnsafeFileRow::sizeText() const
{
    return m_size->text();
}

void UnsafeFileRow::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect box(4, (height() - kThumbBox) / 2, kThumbBox, kThumbBox);
    QPainterPath clip;
    clip.addRoundedRect(box, 3, 3);
    p.setClipPath(clip);
    p.fillRect(box, QColor(0x26, 0x2a, 0x30));
    QImage image;
    const bool ready = !m_thumb.isEmpty() && !m_docOrAudio
        && m_loader.fetch(this, m_thumb, kThumbPx, &image) == ThumbnailLoader::State::Ready;
    if (ready) {
        QRect target(QPoint(0, 0), image.size().scaled(box.size(), Qt::KeepAspectRatioByExpanding));
        target.moveCenter(box.center());
        p.drawImage(target, image);
        return;
    }
    QFont f = font();
    f.setPixelSize(16);
    p.setFont(f);
    p.setPen(QColor(255, 255, 255, 150));
    p.drawText(box, Qt::AlignCenter, iconGlyph(m_docOrAudio ? HomeIcon::Document : HomeIcon::Picture));
}

void UnsafeFileRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        openUnsafeFileDetail(m_home, m_row);
}

QWidget *buildUnsafeFileRow(HomeController &home, int index, QWidget *parent)
{
    return new UnsafeFileRow(home, thumbnailLoader(), index, parent);
}

} // namespace corvanta
