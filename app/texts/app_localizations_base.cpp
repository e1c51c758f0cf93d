// The hand-written half of AppLocalizations: composing a text from its template and
// the plural choice. The members and the language tables are generated.
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include "texts/app_localizations.h"

namespace corvanta {

namespace {

// Marks an argument in a template; the next character is '0' + the argument's index.
constexpr char16_t kPlaceholder = u'\x01';

} // namespace

struct AppLocalizations::Plurals {
    std::unique_ptr<icu::PluralRules> rules;
};

AppLocalizations::AppLocalizations(QString localeName, const char *const *table)
    : m_localeName(std::move(localeName))
    , m_table(table)
    , m_plurals(std::make_unique<Plurals>())
{
    // The plain language code: Portugal's rules differ from Portuguese's at zero.
    UErrorCode status = U_ZERO_ERROR;
    const QByteArray code = m_localeName.toLatin1();
    m_plurals->rules.reset(icu::PluralRules::forLocale(icu::Locale(code.constData()), status));
    if (U_FAILURE(status))
        m_plurals->rules.reset();
}

AppLocalizations::~AppLocalizations() = default;

bool AppLocalizations::isSingular(qint64 count) const
{
    if (count == 1)
        return true;
    if (!m_plurals->rules)
        return false;
    const icu::UnicodeString category = m_plurals->rules->select(static_cast<double>(count));
    return category == icu::UnicodeString(u"one");
}

QString AppLocalizations::compose(int entry, std::initializer_list<QString> args) const
{
    const QString tmpl = QString::fromUtf8(m_table[entry]);
    if (args.size() == 0)
        return tmpl;
    QString out;
    out.reserve(tmpl.size() + 32);
    const QString *values = args.begin();
    for (qsizetype i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == kPlaceholder && i + 1 < tmpl.size()) {
            const qsizetype index = tmpl[i + 1].unicode() - u'0';
            if (index >= 0 && index < static_cast<qsizetype>(args.size()))
                out += values[index];
            ++i;
            continue;
        }
        out += tmpl[i];
    }
    return out;
}

QString AppLocalizations::templateText(int entry) const
{
    if (entry < 0 || entry >= entryCount)
        return {};
    // Find the key owning the entry to name its arguments.
    const TextKeyInfo *owner = nullptr;
    for (const TextKeyInfo &key : keys()) {
        if (key.firstEntry <= entry)
            owner = &key;
        else
            break;
    }
    const QStringList names
        = owner ? QString::fromLatin1(owner->argumentNames).split(u',', Qt::SkipEmptyParts) : QStringList();
    const QString tmpl = QString::fromUtf8(m_table[entry]);
    QString out;
    for (qsizetype i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == kPlaceholder && i + 1 < tmpl.size()) {
            const qsizetype index = tmpl[i + 1].unicode() - u'0';
            out += u'{' + names.value(index) + u'}';
            ++i;
            continue;
        }
        out += tmpl[i];
    }
    return out;
}

} // namespace corvanta
