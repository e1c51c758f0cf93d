#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

// The notice before the first pairing, modal over the window and not dismissible:
// true when the user goes on, false (or none) otherwise. Set by the screens when the
// library loads; tests replace it.
using PairingNoticePresenter = std::function<QCoro::Task<std::optional<bool>>(QObject *uiContext)>;
// Returns the presenter it replaces.
PairingNoticePresenter setPairingNoticePresenter(PairingNoticePresenter presenter);
const PairingNoticePresenter &pairingNoticePresenter();

// What the pairing dialog shows.
struct PairingDialogContent {
    QByteArray qrContent;
    QString code;
};

// An open pairing dialog, as the pairing flow holds it.
class PairingDialogHandle {
public:
    virtual ~PairingDialogHandle() = default;
    virtual bool isOpen() const = 0;
    // Closes it unanswered (onClosed runs, once).
    virtual void close() = 0;
    // Shows a fresh code in place of the one it shows.
    virtual void replaceContent(const PairingDialogContent &content) = 0;
};

// Opens the pairing dialog, modal over the window and not dismissible, without waiting
// for it; onClosed runs once however it closes. None: no dialog could be shown.
using PairingDialogPresenter = std::function<std::shared_ptr<PairingDialogHandle>(
    QObject *uiContext, const PairingDialogContent &content, std::function<void()> onClosed)>;
PairingDialogPresenter setPairingDialogPresenter(PairingDialogPresenter presenter);
const PairingDialogPresenter &pairingDialogPresenter();

} // namespace corvanta
