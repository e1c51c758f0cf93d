#pragma once

#include <QImage>
#include <QMetaObject>
#include <QSet>
#include <QUrl>

#include <functional>

class QObject;

namespace corvanta {

// The program's loader of loopback images as the duplicates review uses it: images
// decoded to cover the size asked, loads no view wants any more dropped, failures
// silent. The shell supplies it over the grid's loader.
class ReviewImages {
public:
    enum class State {
        Loading,
        Ready,
        Failed
    };
    virtual ~ReviewImages() = default;
    // Ready with the image, Failed, or Loading (asked for on behalf of `client`).
    virtual State fetch(const QObject *client, const QUrl &url, int px, QImage *image) = 0;
    // The client wants only these addresses now.
    virtual void keepOnly(const QObject *client, const QSet<QUrl> &wanted) = 0;
    // Calls `arrived` in the receiver's thread whenever a load ended; ends with it.
    virtual QMetaObject::Connection onArrived(QObject *receiver, std::function<void(const QUrl &)> arrived) = 0;
};

} // namespace corvanta
