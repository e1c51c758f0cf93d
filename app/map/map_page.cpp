#include "map/map_page.h"

#include <QFile>
#include <QRegularExpression>

#include <atomic>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/log_service.h"

namespace corvanta {

namespace {

// Source-map comments would name files the page cannot reach anyway.
QString withoutSourceMap(QString text)
{
    static const QRegularExpression mapComment(
        QStringLiteral("(//# sourceMappingURL=[^\\n]*|/\\*# sourceMappingURL=[^*]*\\*/)"));
    text.remove(mapComment);
    return text;
}

// A library file's text, or none (logged once per run) when it cannot be read.
std::optional<QString> libraryFile(const QString &dir, const char *name)
{
    const QString path = dir + QLatin1Char('/') + QLatin1String(name);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            log(QStringLiteral("[MAP] libreria mappa non trovata: ") + path);
        return std::nullopt;
    }
    QString text = withoutSourceMap(QString::fromUtf8(file.readAll()));
    // The text sits inside a <script> or <style> element.
    text.replace(QLatin1String("</script"), QLatin1String("<\\/script"), Qt::CaseInsensitive);
    text.replace(QLatin1String("</style"), QLatin1String("<\\/style"), Qt::CaseInsensitive);
    return text;
}

// A JSON literal that cannot end the script element it stands in.
QString scriptLiteral(const nlohmann::json &value)
{
    return QString::fromStdString(value.dump()).replace(QLatin1Char('<'), QLatin1String("\\u003c"));
}

} // namespace

QString defaultMapTileUrl()
{
    return QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png");
}

QString mapPageHtml(const MapPageConfig &config)
{
    QFile templateFile(QStringLiteral(":/corvanta/map_page.html"));
    if (!templateFile.open(QIODevice::ReadOnly))
        return {};
    QString page = QString::fromUtf8(templateFile.readAll());

    struct Part {
        const char *marker;
        const char *file;
    };
    static constexpr Part parts[] = {
        {"/*@LEAFLET_CSS@*/", "leaflet.css"},
        {"/*@CLUSTER_CSS@*/", "MarkerCluster.css"},
        {"/*@LEAFLET_JS@*/", "leaflet.min.js"},
        {"/*@CLUSTER_JS@*/", "leaflet.markercluster.min.js"},
    };
    bool complete = true;
    for (const Part &part : parts) {
        std::optional<QString> text = complete ? libraryFile(config.libraryDir, part.file) : std::nullopt;
        if (!text)
            complete = false;
        // Without the whole library the page stays a dark ground.
        page.replace(QLatin1String(part.marker), text.value_or(QString()));
    }
    const QString settings = QStringLiteral("var TILE_URL = %1;\nvar THUMB_PORT = %2;\nvar THUMB_KEY = %3;")
                                 .arg(scriptLiteral(config.tileUrl.toStdString()))
                                 .arg(config.thumbnailPort)
                                 .arg(scriptLiteral(config.thumbnailKey.toStdString()));
    page.replace(QLatin1String("/*@CONFIG@*/"), settings);
    return page;
}

} // namespace corvanta
