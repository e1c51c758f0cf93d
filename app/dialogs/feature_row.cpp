/*
 * Lays out one guide entry as a column: the glyph and title share a row, and the wrapped body
 * stands below. The labels are children of the row widget, which keeps no pointers to them, so the
 * texts are fixed once it is built.
 */
#include "dialogs/feature_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace corvanta {

FeatureRow::FeatureRow(
    const QString &glyph, const QColor &accent, const QString &title, const QString &body, QWidget *parent)
    : QWidget(parent)
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *icon = new QLabel(glyph, this);
    icon->setTextFormat(Qt::PlainText);
    QFont iconFont = icon->font();
    iconFont.setPixelSize(16);
    icon->setFont(iconFont);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(accent.name()));
    row->addWidget(icon);
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setTextFormat(Qt::PlainText);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSizeF(13);
    titleFont.setBold(true);
    titleLabel->setFont(titleFont);
    row->addWidget(titleLabel, 1);
    col->addLayout(row);
    // Escaping has to come before the line breaks are replaced, or the inserted tags would be
    // escaped as well: "a < b", newline, "c" becomes "a &lt; b<br>c".
    auto *bodyLabel = new QLabel(this);
    bodyLabel->setTextFormat(Qt::RichText);
    bodyLabel->setWordWrap(true);
    QFont bodyFont = bodyLabel->font();
    bodyFont.setPointSizeF(12);
    bodyLabel->setFont(bodyFont);
    // A line height of 1.5 needs rich text; the body is escaped so it stays plain.
    bodyLabel->setText(QStringLiteral("<div style=\"line-height:150%\">%1</div>")
                           .arg(body.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
    bodyLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    col->addWidget(bodyLabel);
}

} // namespace corvanta
