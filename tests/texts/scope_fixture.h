#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "texts/localization_scope.h"
#include "texts/ui_locale_store.h"

namespace corvanta::testing {

// The `ui_locale` setting kept in memory.
class MemoryUiLocaleStore final : public UiLocaleStore {
public:
    std::optional<QString> value;
    int writes = 0;

    QCoro::Task<std::optional<QString>> readUiLocale() override
    {
        // A copy: QCoro moves from a non-const lvalue given to co_return.
        std::optional<QString> copy = value;
        co_return copy;
    }
    QCoro::Task<> writeUiLocale(QString v) override
    {
        value = std::move(v);
        ++writes;
        co_return;
    }
};

// Gives the scope an injected system language list and no override, and puts both
// back afterwards, so no test depends on the machine's locale.
class ScopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scope().setLocaleOverride(std::nullopt);
        setSystemLanguages({QStringLiteral("en_US")});
    }
    void TearDown() override
    {
        scope().setLocaleOverride(std::nullopt);
        scope().setSystemLanguagesSource({});
    }
    static LocalizationScope &scope() { return LocalizationScope::instance(); }
    void setSystemLanguages(QStringList languages)
    {
        scope().setSystemLanguagesSource([languages] { return languages; });
    }
};

} // namespace corvanta::testing
