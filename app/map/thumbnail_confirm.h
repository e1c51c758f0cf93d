#pragma once

#include <QObject>

#include <functional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The confirmation of the tools entry "thumb": true "start", false "cancel" or
// closed any other way. The screens' side registers the dialog.
using ThumbnailConfirmPresenter = std::function<QCoro::Task<bool>(QObject *uiContext)>;
void setThumbnailConfirmPresenter(ThumbnailConfirmPresenter presenter);
QCoro::Task<bool> buildThumbnailConfirmDialog(QObject *uiContext);

} // namespace corvanta
