#pragma once

#include <QColor>
#include <QWidget>

namespace corvanta {

// A feature of the guide: an icon in the accent colour and a bold title over its body.
class FeatureRow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FeatureRow)
public:
    FeatureRow(const QString &glyph, const QColor &accent, const QString &title, const QString &body,
        QWidget *parent = nullptr);
};

} // namespace corvanta
