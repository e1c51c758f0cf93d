/*
 * Rates ZIP passwords and passes the request for one to whichever dialog has been registered. The
 * presenter is the only shared state: setZipPasswordPresenter replaces it and askZipPassword calls
 * it, so this side needs no widgets.
 */
#include "search/zip_password.h"

#include <QStringView>

namespace corvanta {
namespace {

// A local static is constructed on first use, so a presenter can be registered even during static
// initialization.
ZipPasswordPresenter &presenter()
{
    static ZipPasswordPresenter instance;
    return instance;
}

} // namespace

ZipPasswordStrength zipPasswordStrength(const QString &password)
{
    qsizetype n = 0;
    bool upper = false, lower = false, digit = false, other = false;
    for (const char32_t c : QStringView(password).toUcs4()) {
        ++n;
        if (c >= U'A' && c <= U'Z')
            upper = true;
        else if (c >= U'a' && c <= U'z')
            lower = true;
        else if (c >= U'0' && c <= U'9')
            digit = true;
        else
            other = true;
    }
    const int classes = int(upper) + int(lower) + int(digit) + int(other);
    if (n == 0)
        return {0, QStringLiteral("Nessuna protezione — il file sarà leggibile da chiunque")};
    if (n < 8)
        return {0, QStringLiteral("Troppo corta (min. 8 caratteri)")};
    // Length is settled before variety. "Abcdef12" has three classes but 8 characters and gets 2;
    // "Abcdefgh12" has 10 and gets 3; twelve lowercase letters get 1.
    if (classes >= 3 && n >= 10)
        return {3, QStringLiteral("Robusta ✓")};
    if (classes >= 2)
        return {2, QStringLiteral("Sufficiente")};
    return {1, QStringLiteral("Debole — aggiungi cifre, maiuscole o simboli")};
}

QCoro::Task<std::optional<QString>> askZipPassword(QObject *uiContext, bool exporting)
{
    if (!presenter())
        co_return std::nullopt;
    // The copy keeps the callable and its captures alive while the dialog is open, even if another
    // presenter is set meanwhile.
    ZipPasswordPresenter show = presenter();
    QCoro::Task<std::optional<QString>> shown = show(uiContext, exporting);
    const std::optional<QString> answer = co_await std::move(shown);
    co_return answer;
}

void setZipPasswordPresenter(ZipPasswordPresenter zipPresenter)
{
    presenter() = std::move(zipPresenter);
}

} // namespace corvanta
