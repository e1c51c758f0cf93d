#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace corvanta::testing {

// Builds a volume tree on a real temporary disk: files, folders and links below one root.
class FixtureTree final {
public:
    explicit FixtureTree(QString root);

    QString root() const { return m_root; }
    QString path(const QString &relative) const;
    QString file(const QString &relative, const QByteArray &bytes = QByteArrayLiteral("x"));
    QString folder(const QString &relative);
    // A symbolic link at `relative` pointing at `target` (taken as given).
    QString link(const QString &relative, const QString &target);

private:
    QString m_root;
};

// The log lines written so far (the time stamps removed).
QStringList logLines();

// Relative paths of `paths` under `root`, sorted.
QStringList relativeSorted(const QStringList &paths, const QString &root);

} // namespace corvanta::testing
