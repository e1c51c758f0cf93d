/*
 * Draws the details view of one file and turns clicks, typing and keys into calls on a shared
 * FileDetailsPanel, which holds the state. Control runs in a circle: showFile() hands new inputs
 * to the panel, the panel emits changed(), and redraw() reads everything back from it, rebuilding
 * the information, tag and suggestion rows. The preview area joins in when it paints, since it
 * asks the panel what to draw at its current size. Long work such as saving a tag or opening a
 * copy runs as a detached coroutine, so its result comes back through the panel. The panel is made
 * on the first showFile() and dropped by clear(), and in between m_panel may be null, which the
 * handlers check.
 */
#include "dialogs/file_details_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/detached.h"
#include "core/folder_names.h"
#include "dialogs/file_details_host.h"
#include "dialogs/related_files_dialog.h"
#include "search/file_tags.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {

namespace {

const QColor kDanger(0xe5, 0x48, 0x4d);
const QColor kSafe(0x30, 0xa4, 0x6c);
const QColor kCloud(0x3e, 0x8e, 0xd0);

// Plain text is set because QLabel's default format guesses, and a file name that contains HTML
// would be rendered instead of shown letter by letter.
QLabel *plainLabel(QWidget *parent, const QString &name = QString())
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    // Names come from disks, phones and the catalogue.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Without a focus policy a click leaves the keyboard focus where it was, so Left, Right and Escape
// keep reaching the dialog after a button is used.
QToolButton *glyphButton(QWidget *parent, const QString &glyph, const QString &name)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setText(glyph);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Empties a layout together with its widgets and nested rows. Deletion of the widgets is deferred
// because a rebuild can start from a click that one of them is still delivering. Taking them out
// of the parent at once keeps old and new chips from being found or shown side by side meanwhile.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Out of the panel at once; deleted when the loop comes round.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // A nested row is its own layout item, so its widgets must be cleared before the delete
        // below frees the row. For a widget item that delete frees just the wrapper, not the
        // widget.
        if (QLayout *inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

} // namespace

// The preview: what the panel says to draw in the area it has, a pointing hand over it,
// and a click that opens the file.
class PreviewArea final : public QWidget {
public:
    explicit PreviewArea(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("preview"));
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(120);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    // Both callbacks start empty and are set by the dialog's constructor; painting and clicking
    // test them first.
    std::function<PreviewContent(QSize)> content;
    std::function<void()> onClick;

protected:
    // Painting is also what drives loading: asking for the content with the current size lets the
    // panel start a path search or a decode. When that ends, changed() leads to redraw(), whose
    // update() brings control back here for the result.
    void paintEvent(QPaintEvent *) override
    {
        if (!content)
            return;
        const PreviewContent shown = content(size());
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRect area = rect();
        switch (shown.kind) {
        case PreviewContent::Kind::Image: {
            // Images are shrunk to fit but never enlarged. In an area of 800 by 300, a 4000 by
            // 3000 image is drawn at 400 by 300, while a 200 by 100 image keeps its size and is
            // just centred.
            QSize fit = shown.image.size();
            if (fit.width() > area.width() || fit.height() > area.height())
                fit = fit.scaled(area.size(), Qt::KeepAspectRatio);
            QRect target(QPoint(0, 0), fit);
            target.moveCenter(area.center());
            painter.drawImage(target, shown.image);
            break;
        }
        case PreviewContent::Kind::TypeIcon:
            drawIconAndText(painter, glyphOf(shown.icon), shown.name);
            break;
        case PreviewContent::Kind::Unavailable:
            drawIconAndText(painter, QStringLiteral("\u2298"), currentTexts().fileUnavailableText());
            break;
        case PreviewContent::Kind::Spinner:
            drawIconAndText(painter, QStringLiteral("\u231B"), QString());
            break;
        }
    }
    // The release must fall inside the area, so a press can be cancelled by dragging off the
    // preview before letting go.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
            onClick();
    }

private:
    // None and File both end in the default branch and get the page glyph.
    static QString glyphOf(PreviewContent::Icon icon)
    {
        switch (icon) {
        case PreviewContent::Icon::Video:
            return QStringLiteral("\u25B6");
        case PreviewContent::Icon::Pdf:
            return QStringLiteral("PDF");
        case PreviewContent::Icon::Music:
            return QStringLiteral("\u266B");
        default:
            return QStringLiteral("\U0001F4C4");
        }
    }
    // Places the glyph above the middle and the text below it. With a height of 300 the centre is
    // y 149, so the glyph sits on 159 and the text starts at 165; an empty text leaves the glyph
    // alone.
    void drawIconAndText(QPainter &painter, const QString &glyph, const QString &text)
    {
        QFont big = font();
        big.setPointSizeF(big.pointSizeF() * 3);
        painter.setFont(big);
        QRect top = rect();
        top.setBottom(rect().center().y() + 10);
        painter.drawText(top, Qt::AlignHCenter | Qt::AlignBottom, glyph);
        painter.setFont(font());
        QRect bottom = rect();
        bottom.setTop(rect().center().y() + 16);
        // drawText never reads markup.
        painter.drawText(bottom, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
    }
};

FileDetailsDialog::FileDetailsDialog(FileDetailsHost &host, QWidget *parent)
    : QWidget(parent)
    , m_host(host)
{
    setObjectName(QStringLiteral("fileDetails"));
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QVBoxLayout(this);

    auto *header = new QHBoxLayout;
    m_close = glyphButton(this, QStringLiteral("\u2715"), QStringLiteral("close"));
    m_name = plainLabel(this, QStringLiteral("name"));
    QFont bold = m_name->font();
    bold.setBold(true);
    m_name->setFont(bold);
    // The Ignored policy stops a long name from widening the whole dialog. The label takes the
    // width that is left, and the text is elided to that width.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_related = glyphButton(this, QStringLiteral("\u25A6"), QStringLiteral("related"));
    m_delete = glyphButton(this, QStringLiteral("\U0001F5D1"), QStringLiteral("delete"));
    m_delete->setStyleSheet(QStringLiteral("color: %1;").arg(kDanger.name()));
    header->addWidget(m_close);
    header->addWidget(m_name, 1);
    header->addWidget(m_related);
    header->addWidget(m_delete);
    column->addLayout(header);

    auto *navigation = new QHBoxLayout;
    m_previous = glyphButton(this, QStringLiteral("\u2190"), QStringLiteral("previous"));
    m_next = glyphButton(this, QStringLiteral("\u2192"), QStringLiteral("next"));
    m_when = plainLabel(this, QStringLiteral("when"));
    navigation->addWidget(m_previous);
    navigation->addWidget(m_next);
    navigation->addWidget(m_when, 1);
    column->addLayout(navigation);

    // Stays empty here; rebuildInformation() fills it on each redraw.
    m_information = new QVBoxLayout;
    column->addLayout(m_information);

    column->addWidget(divider(this));
    m_preview = new PreviewArea(this);
    column->addWidget(m_preview, 1);
    column->addWidget(divider(this));

    m_tagRow = new QHBoxLayout;
    column->addLayout(m_tagRow);
    // The field and its add button are created once but put into the row by rebuildTags(), since
    // the chips have to come before them.
    m_tagField = new QLineEdit(this);
    m_tagField->setObjectName(QStringLiteral("newTag"));
    m_tagField->setFixedWidth(110);
    m_addTag = glyphButton(this, QStringLiteral("+"), QStringLiteral("addTag"));

    m_suggestions = new QWidget(this);
    m_suggestionRow = new QHBoxLayout(m_suggestions);
    m_suggestionRow->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_suggestions);

    auto *descriptionRow = new QHBoxLayout;
    descriptionRow->addWidget(plainLabel(this));
    static_cast<QLabel *>(descriptionRow->itemAt(0)->widget())->setText(QStringLiteral("\U0001F4DD"));
    m_description = new QLineEdit(this);
    m_description->setObjectName(QStringLiteral("description"));
    m_saveDescription = glyphButton(this, QStringLiteral("\u2713"), QStringLiteral("saveDescription"));
    descriptionRow->addWidget(m_description, 1);
    descriptionRow->addWidget(m_saveDescription);
    column->addLayout(descriptionRow);

    // Each handler tests the panel, which is null before the first showFile() and after clear(),
    // and then the action, because calling an empty std::function throws.
    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_panel && m_panel->inputs().onClose)
            m_panel->inputs().onClose();
    });
    connect(m_previous, &QToolButton::clicked, this, [this] {
        if (m_panel && m_panel->inputs().onPrevious)
            m_panel->inputs().onPrevious();
    });
    connect(m_next, &QToolButton::clicked, this, [this] {
        if (m_panel && m_panel->inputs().onNext)
            m_panel->inputs().onNext();
    });
    connect(m_delete, &QToolButton::clicked, this, [this] {
        if (m_panel && m_panel->inputs().onDelete)
            m_panel->inputs().onDelete();
    });
    connect(m_related, &QToolButton::clicked, this, &FileDetailsDialog::openRelatedFiles);
    // textEdited reports typing only, not setText(), so when redraw() writes the panel's text into
    // the field it does not come back here as an edit.
    connect(m_tagField, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_panel)
            m_panel->setTagInput(text);
    });
    // Shared by the Return key and the add button. The catalogue is checked first because the
    // panel's database() returns a reference and so has no way to say that there is none.
    auto addTyped = [this] {
        if (m_panel && m_panel->inputs().database)
            runDetached(addFileTag(m_panel));
    };
    connect(m_tagField, &QLineEdit::returnPressed, this, addTyped);
    connect(m_addTag, &QToolButton::clicked, this, addTyped);
    connect(m_description, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_panel)
            m_panel->setDescriptionInput(text);
    });
    auto save = [this] {
        if (m_panel && m_panel->inputs().database)
            runDetached(saveFileDescription(m_panel));
    };
    connect(m_description, &QLineEdit::returnPressed, this, save);
    connect(m_saveDescription, &QToolButton::clicked, this, save);
    // With no panel, the default PreviewContent is drawn, which is the spinner.
    m_preview->content = [this](QSize area) { return m_panel ? m_panel->preview(area) : PreviewContent{}; };
    m_preview->onClick = [this] {
        if (m_panel)
            runDetached(m_panel->openFileCopy());
    };
}

// Detached tag operations can hold the panel longer than the dialog lives. Closing it makes
// exists() false, which is how they learn that the view is gone.
FileDetailsDialog::~FileDetailsDialog()
{
    if (m_panel)
        m_panel->close();
}

// Serves both for opening a file and for refreshing the one on screen. One panel is reused from
// file to file, and its show() decides by fingerprint whether typed text and caches survive.
void FileDetailsDialog::showFile(DetailPanel inputs)
{
    if (!m_panel) {
        m_panel = FileDetailsPanel::create(m_host);
        // Redraws are gathered: one repaint per turn of the event loop.
        connect(m_panel.get(), &FileDetailsPanel::changed, this, &FileDetailsDialog::redraw, Qt::QueuedConnection);
    }
    // Must be worked out before show(), which replaces the panel's file and takes the inputs by
    // move. A panel that is not shown yet counts as new even if the ids match.
    const bool newFile = m_panel->file().id != inputs.file.id || !m_panel->isShown();
    m_panel->show(std::move(inputs));
    redraw();
    // Focus moves for a new file only; a refresh of the same file would otherwise pull the cursor
    // out of the tag or description field during typing. While the dialog is hidden, showEvent()
    // takes the focus later.
    if (newFile && isVisible())
        setFocus(Qt::OtherFocusReason);
}

// Ends the current panel, so the next showFile() starts with a fresh one. It is closed before the
// reference is dropped, because running operations may still share it.
void FileDetailsDialog::clear()
{
    if (!m_panel)
        return;
    m_panel->close();
    // A redraw() already queued can still arrive after the disconnect; it finds m_panel null and
    // returns.
    disconnect(m_panel.get(), nullptr, this, nullptr);
    m_panel.reset();
}

// Copies the panel's whole state into the widgets. It is called directly by showFile() and through
// the queued changed() signal, so it must be harmless to repeat.
void FileDetailsDialog::redraw()
{
    if (!m_panel)
        return;
    const AppLocalizations &t = currentTexts();
    const DetailPanel &in = m_panel->inputs();
    const MapPin &file = in.file;

    m_close->setToolTip(t.closeEscText());
    m_fullName = file.name;
    // The label may have no useful width before the first layout pass, so at least 20 pixels are
    // assumed; resizeEvent() elides again once the width changes.
    m_name->setText(m_name->fontMetrics().elidedText(m_fullName, Qt::ElideRight, qMax(20, m_name->width())));
    m_name->setToolTip(m_fullName);
    m_related->setToolTip(isDateFolderPath(file.path) ? QStringLiteral("Foto dello stesso giorno")
                                                      : QStringLiteral("File nella stessa cartella"));
    m_delete->setToolTip(t.deleteFileText());
    m_previous->setToolTip(t.previousArrowText());
    m_next->setToolTip(t.nextArrowText());
    // The flag and the action are both required, so an enabled arrow always has something to call.
    m_previous->setEnabled(bool(in.onPrevious) && in.hasPrevious);
    m_next->setEnabled(bool(in.onNext) && in.hasNext);

    QStringList when;
    const QString capture = m_panel->captureText();
    if (!capture.isEmpty())
        when << capture;
    // A size of zero or less is left out. With no capture time either, the list is empty and the
    // label ends up blank.
    if (file.size > 0)
        when << m_panel->sizeText();
    m_when->setText(when.join(QStringLiteral("  \u00B7  ")));

    rebuildInformation();
    rebuildTags();
    rebuildSuggestions();
    // The text is replaced only if it differs, because setText() moves the cursor to the end.
    // During typing the panel already holds the same text, so the field is left alone.
    if (m_tagField->text() != m_panel->tagInput())
        m_tagField->setText(m_panel->tagInput());
    m_tagField->setPlaceholderText(t.addTagText());
    if (m_description->text() != m_panel->descriptionInput())
        m_description->setText(m_panel->descriptionInput());
    m_description->setPlaceholderText(t.titlePlaceholderText());
    m_preview->update();
}

// Rebuilds the block from nothing: the GPS line if there is one, then the safety line, then one
// row per known location.
void FileDetailsDialog::rebuildInformation()
{
    clearLayout(m_information);
    if (const std::optional<QString> gps = m_panel->gpsLine()) {
        QLabel *line = plainLabel(this, QStringLiteral("gps"));
        line->setText(*gps);
        m_information->addWidget(line);
    }
    const SafetyLine safety = m_panel->safety();
    auto *safetyRow = new QHBoxLayout;
    QLabel *icon = plainLabel(this);
    // The red warning is the starting value, so any kind other than the two tested below is shown
    // as a danger and not as safe.
    QColor colour = kDanger;
    QString glyph = QStringLiteral("\u26A0");
    if (safety.kind == SafetyLineKind::Safe) {
        colour = kSafe;
        glyph = QStringLiteral("\u2714");
    } else if (safety.kind == SafetyLineKind::NoExternalBackup) {
        colour = kCloud;
        glyph = QStringLiteral("\u2601");
    }
    icon->setText(glyph);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    QLabel *text = plainLabel(this, QStringLiteral("safety"));
    text->setText(safetyLineText(safety));
    safetyRow->addWidget(icon);
    safetyRow->addWidget(text, 1);
    m_information->addLayout(safetyRow);
    for (const FileLocation &entry : m_panel->locations()) {
        auto *row = new QHBoxLayout;
        QLabel *place = plainLabel(this, QStringLiteral("location"));
        place->setText(locationLabel(entry));
        row->addWidget(place);
        const QString folder = locationFolderText(entry, m_panel->file().mediaKind);
        if (!folder.isEmpty()) {
            row->addSpacing(8);
            QLabel *dim = plainLabel(this, QStringLiteral("locationFolder"));
            dim->setText(folder);
            // Disabled only to get the greyed text colour; the label has no action to switch off.
            dim->setEnabled(false);
            row->addWidget(dim);
        }
        row->addStretch(1);
        m_information->addLayout(row);
    }
}

void FileDetailsDialog::rebuildTags()
{
    // The field and the add button stay; the chips before them are made again.
    m_tagRow->removeWidget(m_tagField);
    // Both widgets have to leave the row before clearLayout(), which deletes whatever widgets it
    // finds there. They remain children of the dialog, so typed text, cursor and focus survive. On
    // the first call they are not in the row yet, and removing them does nothing.
    m_tagRow->removeWidget(m_addTag);
    clearLayout(m_tagRow);
    QLabel *icon = plainLabel(this);
    icon->setText(QStringLiteral("\U0001F3F7"));
    m_tagRow->addWidget(icon);
    for (const QString &tag : m_panel->tags()) {
        auto *chip = new QToolButton(this);
        chip->setObjectName(QStringLiteral("tagChip"));
        chip->setText(tag + QStringLiteral("  \u2715"));
        chip->setFocusPolicy(Qt::NoFocus);
        // The tag is captured by value, as the panel's list may have changed by the time the chip
        // is clicked. The panel is looked up again at the click, so it can be null then.
        connect(chip, &QToolButton::clicked, this, [this, tag] {
            if (m_panel && m_panel->inputs().database)
                runDetached(removeFileTag(m_panel, tag));
        });
        m_tagRow->addWidget(chip);
    }
    m_tagRow->addWidget(m_tagField);
    m_tagRow->addWidget(m_addTag);
    m_tagRow->addStretch(1);
}

// Offers the suggestions the panel considers visible at the moment. A click adds the chip's own
// text, not what stands in the tag field.
void FileDetailsDialog::rebuildSuggestions()
{
    clearLayout(m_suggestionRow);
    const QStringList visible = m_panel->visibleTagSuggestions();
    // Hiding the holder, and not just emptying it, gives its height back to the preview.
    m_suggestions->setVisible(!visible.isEmpty());
    for (const QString &suggestion : visible) {
        auto *chip = new QToolButton(m_suggestions);
        chip->setObjectName(QStringLiteral("suggestionChip"));
        chip->setText(suggestion);
        chip->setFocusPolicy(Qt::NoFocus);
        QFont small = chip->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        chip->setFont(small);
        connect(chip, &QToolButton::clicked, this, [this, suggestion] {
            if (m_panel && m_panel->inputs().database)
                runDetached(addFileTag(m_panel, suggestion));
        });
        m_suggestionRow->addWidget(chip);
    }
    m_suggestionRow->addStretch(1);
}

void FileDetailsDialog::openRelatedFiles()
{
    if (!m_panel)
        return;
    runDetached(showRelatedFiles(this, m_panel));
}

// Reports whether the panel used the key but leaves the event's accepted flag alone, so a caller
// that gets true has to accept the event itself, as keyPressEvent() does. Key releases are
// refused, which keeps one stroke from acting twice.
bool FileDetailsDialog::handleKeyEvent(QKeyEvent *event)
{
    if (event->type() != QEvent::KeyPress || !m_panel)
        return false;
    return m_panel->handleKey(event->key(), event->isAutoRepeat());
}

void FileDetailsDialog::keyPressEvent(QKeyEvent *event)
{
    if (handleKeyEvent(event)) {
        event->accept();
        return;
    }
    // The base class ignores keys it has no use for, which lets them travel on to the parent
    // widget.
    QWidget::keyPressEvent(event);
}

void FileDetailsDialog::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Shown in place of the grid: the arrows and Escape come here.
    if (m_panel)
        setFocus(Qt::OtherFocusReason);
}

// Elides from m_fullName, not from the label's text: that text may already be cut, and a wider
// window could not bring the lost letters back.
void FileDetailsDialog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_panel)
        m_name->setText(m_name->fontMetrics().elidedText(m_fullName, Qt::ElideRight, qMax(20, m_name->width())));
}

} // namespace corvanta
