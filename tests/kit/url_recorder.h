#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace corvanta::testing {

// Receives what a page hands to the user's browser (QDesktopServices' URL handler).
class UrlRecorder final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

} // namespace corvanta::testing
