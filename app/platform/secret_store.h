#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace corvanta {

// One secret for the desktop's credential store; an item with the same schema and
// attributes is replaced.
struct SecretItem {
    QString schema;
    QList<QPair<QString, QString>> attributes;
    QString label;
    QString secret;
};

// The desktop's credential store (the freedesktop Secret Service). Blocking: call it
// from a worker thread. Errors never carry the secret.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // None once stored; otherwise why not (no session bus, no service, its error).
    virtual std::optional<QString> store(const SecretItem &item) = 0;
};

// Over libsecret. Without a session bus it answers at once, without trying to start one.
class SystemSecretStore final : public SecretStore {
public:
    std::optional<QString> store(const SecretItem &item) override;
};

} // namespace corvanta
