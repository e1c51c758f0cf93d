/*
 * Shows the map in a Chromium page and carries text both ways: the page's scripts post through a
 * web channel that comes out as message(), and run() sends JavaScript back. A static object
 * registers the view's factory while the program loads, before Chromium can start. Each view
 * builds its page on one shared profile, installs the channel with its script, and then attaches
 * the widget. load() has to arm a one-time permit before it sets the HTML, because the page
 * refuses other navigation. Failed loads and renderer crashes both come out as error().
 */
#include "map/web_engine_map_view.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>

#include "core/log_service.h"

namespace corvanta {

namespace {

constexpr int kAbortedLoad = -3; // Chromium's net::ERR_ABORTED: a load replaced by ours

// Carries the sandbox decision from static initialization to the first view, which logs it. Its
// constant initializer is applied before the registration object's constructor runs, so the value
// set there is not overwritten.
bool g_sandboxOff = false;

// Holds the page's texts until the channel is up, then delivers them in order.
const char kChannelShim[] = R"JS(
(function () {
  var queue = [], target = null;
  window.Viewkit = { postMessage: function (text) {
    text = String(text);
    if (target) target.postMessage(text); else queue.push(text);
  } };
  new QWebChannel(qt.webChannelTransport, function (channel) {
    target = channel.objects.Viewkit;
    var pending = queue;
    queue = [];
    for (var i = 0; i < pending.length; i++) target.postMessage(pending[i]);
  });
})();
)JS";

// Only our own loads navigate the page; a clicked link opens in the user's browser.
class MapEnginePage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;
    // A permit for one navigation: load() sets it and the first main-frame data: request uses it
    // up.
    bool expectOwnLoad = false;

protected:
    // setHtml() arrives here as a data: URL. After one load() the first such request passes and
    // clears the permit, so a second data: navigation started by the page is refused. A clicked
    // http or https link is refused here too, once it has been handed to the browser.
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        if (isMainFrame && expectOwnLoad && url.scheme() == QLatin1String("data")) {
            expectOwnLoad = false;
            return true;
        }
        if (type == NavigationTypeLinkClicked
            && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
            QDesktopServices::openUrl(url);
        return false;
    }
    // Null refuses any tab or window the page asks for.
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    // The page's console reaches the log only when asked for (CORVANTA_MAP_CONSOLE=1).
    void javaScriptConsoleMessage(
        JavaScriptConsoleMessageLevel, const QString &message, int line, const QString &) override
    {
        // Read once per process, so changing the variable later has no effect. A value that is not
        // a number counts as 0 and leaves the console silent.
        static const bool wanted = qEnvironmentVariableIntValue("CORVANTA_MAP_CONSOLE") == 1;
        if (wanted)
            log(QStringLiteral("[MAP] console %1: %2").arg(line).arg(message));
    }
};

QString cacheFolder()
{
    // The generic location is shared by all programs, hence the application's own sub-folder:
    // /home/u/.cache becomes /home/u/.cache/Corvanta/map.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.cache");
    return base + QStringLiteral("/Corvanta/map");
}

// One profile per process: two on the same storage would fight over its files. It
// lives until the application ends, after every page.
QWebEngineProfile *mapProfile()
{
    // The application object owns the profile. QPointer turns null when it is deleted, so a later
    // call cannot return a dangling pointer.
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        profile = new QWebEngineProfile(QStringLiteral("map"), QCoreApplication::instance());
        const QString cache = cacheFolder();
        profile->setCachePath(cache + QStringLiteral("/cache"));
        profile->setPersistentStoragePath(cache + QStringLiteral("/storage"));
        profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
        // Cookies stay in memory, even though the profile has a storage folder on disk.
        profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        // Tile servers ask every client to name itself.
        profile->setHttpUserAgent(
            QStringLiteral("Corvanta/%1 (desktop photo catalogue; map tiles)").arg(QStringLiteral(CORVANTA_VERSION)));
    }
    return profile;
}

// Chromium refuses to start its sandbox as root (CI runs so); it must know before it starts.
struct Registration {
    Registration()
    {
        // A value the user has already set is kept, and then nothing is logged about the sandbox.
        if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
            g_sandboxOff = true;
        }
        setMapWebViewFactory([] { return std::make_unique<WebEngineMapView>(); });
    }
};
const Registration registration;

} // namespace

// The object that page scripts see as Viewkit. The web channel publishes invokable methods, so
// postMessage needs Q_INVOKABLE to be callable from JavaScript.
class MapPageChannel final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void postMessage(const QString &text) { emit received(text); }
signals:
    void received(const QString &text);
};

WebEngineMapView::WebEngineMapView()
{
    static bool sandboxLogged = false;
    if (g_sandboxOff && !sandboxLogged) {
        sandboxLogged = true;
        log(QStringLiteral("[MAP] sandbox di Chromium disattivato: il programma gira come root"));
    }

    auto *page = new MapEnginePage(mapProfile(), this);
    m_page = page;
    QWebEngineSettings *settings = page->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    // No built-in error page replaces the map after a failed load; the failure is reported through
    // error() instead.
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

    m_channel = new MapPageChannel(this);
    auto *channel = new QWebChannel(page);
    // The name must match channel.objects.Viewkit in the shim, or the queued texts find no target.
    channel->registerObject(QStringLiteral("Viewkit"), m_channel);
    // The transport object exists only in the world named here, so the script below has to run in
    // the same one.
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    connect(m_channel, &MapPageChannel::received, this, &MapWebView::message);

    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString source;
    if (channelScript.open(QIODevice::ReadOnly))
        source = QString::fromUtf8(channelScript.readAll());
    QWebEngineScript script;
    script.setName(QStringLiteral("viewkit"));
    // The library comes first because the shim constructs a QWebChannel as soon as it runs.
    script.setSourceCode(source + QString::fromUtf8(kChannelShim));
    // Runs before the page's own scripts, so they can call Viewkit.postMessage from their first
    // line; the shim queues until the channel answers.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    // A load() issued while another is running ends the older one with code -3, which is dropped
    // so that a replaced page does not look like a failure.
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus)
            emit finished(info.url().toString());
        else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.errorCode() != kAbortedLoad)
            emit error(info.errorCode(), info.errorString());
    });
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
        [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
            if (status != QWebEnginePage::NormalTerminationStatus)
                emit error(exitCode, QStringLiteral("render process terminated (status %1)").arg(int(status)));
        });

    // Created without a parent, so a container may adopt it. If that container deletes it first,
    // the QPointer is null and the destructor's delete does nothing.
    m_view = new QWebEngineView;
    m_view->setPage(page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_view->setAcceptDrops(false);
}

WebEngineMapView::~WebEngineMapView()
{
    // The view goes before its page.
    delete m_view.data();
    // The channel object is a child of this view and goes later, in the QObject base destructor,
    // so it outlives the page's web channel that has it registered.
    delete m_page;
}

void WebEngineMapView::load(const QString &html)
{
    // The cast holds because the constructor stores nothing but a MapEnginePage here. The permit
    // must be set before setHtml(), whose navigation request consumes it.
    static_cast<MapEnginePage *>(m_page)->expectOwnLoad = true;
    m_page->setHtml(html);
}

void WebEngineMapView::run(const QString &script)
{
    // Asynchronous, and the script's result is discarded; a page that has something to answer
    // posts it through Viewkit.
    m_page->runJavaScript(script);
}

QObject *WebEngineMapView::viewWidget() const
{
    return m_view.data();
}

QWebEnginePage *WebEngineMapView::page() const
{
    return m_page;
}

} // namespace corvanta

#include "web_engine_map_view.moc"
