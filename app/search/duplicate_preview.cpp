// The preview over the duplicates review: a near-black face inset from the window,
// a video's thumbnail with the open button, or a photo to zoom and pan.
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>
#include <QWheelEvent>

#include <cmath>

#include "core/detached.h"
#include "search/duplicate_review_text.h"
#include "search/duplicates_review_widgets.h"
#include "search/review_images.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr int kInset = 24;
constexpr int kFadeMs = 100;
// Asked of both the loader and the thumbnailer, so a photo is requested at one size whichever
// route delivers it.
constexpr int kFullImagePx = 2048;
constexpr qreal kFaceOpacity = 0.87;

// What happens when the loader has no picture: Film ends at a play icon, Broken first tries the
// file itself and shows a warning icon only if that fails too.
enum class Fallback {
    Film,
    Broken
};

// The picture of the preview: fitted, and for photos open to wheel zoom and drag pan.
class PreviewPicture final : public QWidget {
public:
    PreviewPicture(
        const DuplicatesFindings &findings, QUrl url, QString path, bool zoomable, Fallback fallback, QWidget *parent)
        : QWidget(parent)
        , m_images(findings.services.images)
        , m_thumbnail(findings.services.quickLookThumbnail)
        , m_url(std::move(url))
        , m_path(std::move(path))
        , m_zoomable(zoomable)
        , m_fallback(fallback)
    {
        setObjectName(QStringLiteral("previewPicture"));
        if (m_images && !m_url.isEmpty()) {
            // Subscribed before the first resolve(), so an arrival between the two is not missed.
            // Arrivals of other urls are ignored.
            m_images->onArrived(this, [this](const QUrl &arrived) {
                if (arrived == m_url)
                    resolve();
            });
        }
        resolve();
    }
    ~PreviewPicture() override
    {
        if (m_images)
            m_images->keepOnly(this, {});
    }
    const QImage &image() const { return m_image; }
    bool failed() const { return m_failed; }
    bool loading() const { return !m_failed && m_image.isNull(); }
    qreal zoom() const { return m_zoom; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (m_image.isNull()) {
            if (m_failed) {
                const QIcon icon = style()->standardIcon(
                    m_fallback == Fallback::Film ? QStyle::SP_MediaPlay : QStyle::SP_MessageBoxWarning);
                icon.paint(&p, QRect(rect().center() - QPoint(48, 48), QSize(96, 96)));
            }
            return;
        }
        // A 2048 by 1024 picture in a 1000 by 800 widget is fitted to 1000 by 500; at zoom 2 it is
        // drawn 2000 by 1000, centred and then shifted by the pan. The fit is worked out at each
        // paint, so zoom stays relative to the widget's size.
        const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
        const QSizeF shown = QSizeF(fitted) * m_zoom;
        const QPointF topLeft = QPointF(rect().center()) - QPointF(shown.width() / 2, shown.height() / 2) + m_pan;
        p.drawImage(QRectF(topLeft, shown), m_image);
    }
    void wheelEvent(QWheelEvent *event) override
    {
        if (!m_zoomable || m_image.isNull())
            return;
        // An ordinary wheel notch is 120 units, and 1.0015 to the 120th is about 1.2, so a notch
        // zooms by a fifth. As it is a power, equal turns up and down cancel out, save where the
        // limits 1 and 8 cut in.
        m_zoom = qBound(1.0, m_zoom * std::pow(1.0015, event->angleDelta().y()), 8.0);
        // The exact comparison works because qBound returns the limit itself; at fitted size the
        // pan is dropped so the picture is centred again.
        if (m_zoom == 1.0)
            m_pan = {};
        update();
        event->accept();
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        m_dragFrom = event->position();
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!m_zoomable || !(event->buttons() & Qt::LeftButton))
            return;
        // Adds only the step since the last move, then moves the start along: a press at x 100
        // with moves to 110 and 125 pans by 10 and 15, 25 in all.
        m_pan += event->position() - m_dragFrom;
        m_dragFrom = event->position();
        update();
    }

private:
    // Runs once from the constructor and again when the url arrives. While the loader answers
    // Loading nothing changes, and the arrival brings control back here.
    void resolve()
    {
        if (!m_images || m_url.isEmpty()) {
            useFile();
            return;
        }
        QImage image;
        switch (m_images->fetch(this, m_url, kFullImagePx, &image)) {
        case ReviewImages::State::Ready:
            m_image = image;
            break;
        case ReviewImages::State::Failed:
            useFile();
            break;
        case ReviewImages::State::Loading:
            return;
        }
        update();
    }
    void useFile()
    {
        // A video has only its thumbnail; a photo falls back to a picture of the file,
        // made by the thumbnailer: the user's file is never decoded in this process.
        if (m_fallback != Fallback::Broken || m_path.isEmpty() || !m_thumbnail) {
            m_failed = true;
            update();
            return;
        }
        // The work may outlast the preview, which the user can close meanwhile, so it gets a
        // guarded pointer.
        runDetached(makeFromFile(QPointer<PreviewPicture>(this), m_thumbnail, m_path));
    }
    // Static and with its arguments by value: the coroutine owns the guard, the function and the
    // path, and touches the widget only after the check that follows the wait.
    static QCoro::Task<> makeFromFile(QPointer<PreviewPicture> self,
        std::function<QCoro::Task<std::optional<QByteArray>>(QString, int)> make, QString path)
    {
        QCoro::Task<std::optional<QByteArray>> making = make(path, kFullImagePx);
        const std::optional<QByteArray> bytes = co_await std::move(making);
        if (!self)
            co_return;
        if (bytes)
            self->m_image = QImage::fromData(*bytes, "JPEG");
        // No bytes and bytes that do not decode both leave a null picture, so one test covers
        // either failure.
        self->m_failed = self->m_image.isNull();
        self->update();
    }

    std::shared_ptr<ReviewImages> m_images;
    std::function<QCoro::Task<std::optional<QByteArray>>(QString, int)> m_thumbnail;
    QUrl m_url;
    QString m_path;
    bool m_zoomable;
    Fallback m_fallback;
    QImage m_image;
    bool m_failed = false;
    qreal m_zoom = 1.0;
    QPointF m_pan;
    QPointF m_dragFrom;
};

// Covers the window; the face sits 24 points in, and a press beside it closes.
class PreviewDialog final : public QDialog {
public:
    explicit PreviewDialog(QWidget *parent)
        : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog)
    {
        setObjectName(QStringLiteral("duplicatePreview"));
        setAttribute(Qt::WA_TranslucentBackground);
        // The dialog deletes itself once finished, so a caller must not hold the returned pointer
        // past that without a guard.
        connect(this, &QDialog::finished, this, &QObject::deleteLater);
        setModal(true);
        // Set here because showDuplicatePreview() reads faceRect() right after construction and
        // places its children by it.
        if (parent)
            setGeometry(parent->window()->geometry());
    }
    QRect faceRect() const { return rect().adjusted(kInset, kInset, -kInset, -kInset); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor face(8, 8, 10);
        face.setAlphaF(kFaceOpacity);
        p.setPen(Qt::NoPen);
        p.setBrush(face);
        p.drawRoundedRect(faceRect(), 12, 12);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (!faceRect().contains(event->position().toPoint()))
            reject();
    }
};

} // namespace

QDialog *showDuplicatePreview(
    const DuplicatesFindings &findings, const QString &hash, const QString &path, bool isVideo, QWidget *parent)
{
    auto *dialog = new PreviewDialog(parent);
    const QString origin
        = findings.services.loopbackOrigin.isEmpty() ? defaultLoopbackOrigin() : findings.services.loopbackOrigin;
    const QRect face = dialog->faceRect();
    auto *close = new QPushButton(QString::fromUtf8("✕"), dialog);
    close->setObjectName(QStringLiteral("previewClose"));
    close->setToolTip(QStringLiteral("Chiudi"));
    close->setFlat(true);
    close->setStyleSheet(QStringLiteral("QPushButton { color: white; font-size: 18px; border: none; }"));
    close->setGeometry(face.right() - 40, face.top() + 8, 32, 32);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);

    // Without a hash the url is empty and the picture skips the loader: a photo goes to its file,
    // a video to its icon.
    const QUrl url
        = hash.isEmpty() ? QUrl() : (isVideo ? loopbackThumbnailUrl(origin, hash) : loopbackImageUrl(origin, hash));
    if (isVideo) {
        auto *picture = new PreviewPicture(findings, url, QString(), false, Fallback::Film, dialog);
        auto *open = new QPushButton(
            dialog->style()->standardIcon(QStyle::SP_MediaPlay), currentTexts().openVideoWithDefaultAppText(), dialog);
        open->setObjectName(QStringLiteral("previewOpenVideo"));
        open->setEnabled(!path.isEmpty());
        // Copied so the button's handler does not depend on findings, which is only a reference to
        // the caller's object.
        const auto opener = findings.services.openWithSystem;
        QObject::connect(open, &QPushButton::clicked, dialog, [opener, path] {
            if (opener && !path.isEmpty())
                opener(path);
        });
        const int buttonHeight = open->sizeHint().height();
        // The top 48 clears the close button, which ends 40 below the face's edge; at the bottom,
        // room is kept for a margin of 24, the button and a gap of 12.
        picture->setGeometry(face.adjusted(24, 48, -24, -(24 + buttonHeight + 12)));
        open->setGeometry(
            QRect(QPoint(face.center().x() - open->sizeHint().width() / 2, face.bottom() - 24 - buttonHeight),
                open->sizeHint()));
    } else {
        auto *picture = new PreviewPicture(findings, url, path, true, Fallback::Broken, dialog);
        picture->setGeometry(face.adjusted(24, 48, -24, -24));
    }
    close->raise();
    // Transparent before open(), or the dialog could show at full strength for a moment before the
    // fade begins.
    dialog->setWindowOpacity(0.0);
    auto *fade = new QPropertyAnimation(dialog, "windowOpacity", dialog);
    fade->setDuration(kFadeMs);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    dialog->open();
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    return dialog;
}

} // namespace corvanta
