// The guide dialog's operations and the tour over the map.
#include "dialogs/guide.h"

#include <QDate>
#include <QPointer>
#include <QRegularExpression>

#include "core/detached.h"
#include "dialogs/dialogs_host.h"
#include "dialogs/dialogs_part.h"
#include "map/map_part.h"
#include "map/thumbnails.h"
#include "platform/clock.h"
#include "safety/safety_part.h"

namespace corvanta {

// The date is taken as written, with no conversion between zones: "2024-03-05T23:30:00Z" gives
// "05/03/2024" on every computer.
std::optional<QString> fileIssueDate(const QString &ts)
{
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})(?:[T "
                       "](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,]\\d+)?)?(?:Z|[+-]\\d{2}(?::?\\d{2})?)?)?$"));
    const QRegularExpressionMatch m = form.match(ts.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern checks digits only, so a day such as 2024-02-30 passes it and is turned away
    // here.
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    // Seconds that were not written are captured as an empty string, which converts to 0 and
    // passes.
    if (m.hasCaptured(4) && (m.captured(4).toInt() > 23 || m.captured(5).toInt() > 59 || m.captured(6).toInt() > 59))
        return std::nullopt;
    return date.toString(QStringLiteral("dd/MM/yyyy"));
}

QCoro::Task<QList<FileIssue>> DialogsPart::loadFileIssues()
{
    return host.safetyPart().loadFileIssues();
}

QCoro::Task<> DialogsPart::clearFileIssues()
{
    return host.safetyPart().clearFileIssues();
}

QCoro::Task<> DialogsPart::dismissFileIssue(QString hash)
{
    return host.safetyPart().dismissFileIssue(std::move(hash));
}

QCoro::Task<> DialogsPart::reRequestFromIssue(QString hash)
{
    return host.safetyPart().reRequestFromIssue(std::move(hash));
}

QCoro::Task<> DialogsPart::clearThumbnailCache()
{
    QCoro::Task<> clearing = host.mapPart().thumbnails().clearThumbnailCache();
    co_await std::move(clearing);
}

QCoro::Task<> DialogsPart::showGuideDialog()
{
    if (!host.homeExists())
        co_return;
    // With no guide screen registered the closing is reported at once, so the host gets its
    // onDialogClosed on this path too.
    if (!dialogsScreens().guide) {
        host.onDialogClosed();
        co_return;
    }
    // The callback can run long after this coroutine has ended. The host is therefore reached only
    // while its context object still exists.
    QPointer<QObject> alive(host.context());
    DialogsHost *owner = &host;
    dialogsScreens().guide(host.uiContext(), *this, [alive, owner] {
        if (alive && owner->homeExists())
            owner->onDialogClosed();
    });
    co_return;
}

// Hides the map panel for the length of the tour and shows it again only if it was shown before.
// The home can go away during either wait, so it is checked after each one before the host's parts
// are used.
QCoro::Task<> DialogsPart::showOverMap()
{
    MapPart &map = host.mapPart();
    const bool panelWasShown = map.showMapPanel();
    if (panelWasShown)
        map.setShowMapPanel(false);
    co_await sleepFor(300);
    if (!host.homeExists())
        co_return;
    if (dialogsScreens().tourOverMap) {
        QCoro::Task<> showing = dialogsScreens().tourOverMap(host.uiContext());
        co_await std::move(showing);
    }
    if (!host.homeExists() || !panelWasShown)
        co_return;
    // Asks the host for the map part again instead of keeping the reference from before the waits.
    MapPart &mapNow = host.mapPart();
    mapNow.setShowMapPanel(true);
    if (mapNow.mapInitialized())
        mapNow.loadMapPage();
}

} // namespace corvanta
