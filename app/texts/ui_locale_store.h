#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// Where the language choice is kept: the setting `ui_locale` of device "local". The
// shell adapts the settings store to this; tests use a small in-memory one.
class UiLocaleStore {
public:
    virtual ~UiLocaleStore() = default;

    // The stored code ("it", "en", "es", "fr", "de", "pt"), the empty text for
    // following the system, or none when the user never chose.
    virtual QCoro::Task<std::optional<QString>> readUiLocale() = 0;
    virtual QCoro::Task<> writeUiLocale(QString value) = 0;
};

} // namespace corvanta
