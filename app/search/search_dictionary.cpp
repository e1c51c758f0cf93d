/*
 * Widens a search query with spellings collected from earlier texts. Added words are grouped under
 * a lower-case, accent-free key, and a query word is looked up by the same key; if the key is
 * unknown, the nearest keys by edit distance stand in. m_entries holds the keys with their forms
 * and m_index gives each key's position there, so the two must change together.
 */
#include "search/search_dictionary.h"

#include <algorithm>

namespace corvanta {

const QRegularExpression &SearchPatterns::wordTokenPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("[\\p{L}\\p{N}]+"), QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

const QRegularExpression &SearchPatterns::digitsOnlyPattern()
{
    // Without the Unicode option \d matches ASCII digits only, so a number in another script still
    // counts as a word.
    static const QRegularExpression pattern(QStringLiteral("^\\d+$"));
    return pattern;
}

// Lowers the text, then swaps accented letters one for one: "Perché" gives "perche". Letters
// outside the table stay as they are.
QString foldAccents(const QString &text)
{
    static const QHash<QChar, QChar> table = [] {
        QHash<QChar, QChar> t;
        const struct {
            char plain;
            const char *accented;
        } rows[] = {{'a', "àáâäãå"}, {'e', "èéêë"}, {'i', "ìíîï"}, {'o', "òóôöõ"}, {'u', "ùúûü"}, {'c', "ç"},
            {'n', "ñ"}, {'y', "ýÿ"}};
        for (const auto &row : rows) {
            for (QChar c : QString::fromUtf8(row.accented))
                t.insert(c, QLatin1Char(row.plain));
        }
        return t;
    }();
    QString out = text.toLower();
    for (QChar &c : out) {
        if (c.unicode() < 0x80)
            continue;
        if (auto it = table.constFind(c); it != table.constEnd())
            c = *it;
    }
    return out;
}

void SearchDictionary::clearSearchDictionary()
{
    m_entries.clear();
    m_index.clear();
}

// Null for an unknown key. The pointer leads into m_entries, so don't keep it across a change to
// the dictionary.
const QStringList *SearchDictionary::formsOfKey(const QString &key) const
{
    const auto it = m_index.constFind(key);
    return it == m_index.constEnd() ? nullptr : &m_entries[size_t(*it)].forms;
}

void SearchDictionary::addWord(const QString &word)
{
    const QString key = foldAccents(word);
    auto it = m_index.find(key);
    if (it == m_index.end()) {
        // The size before push_back is the new entry's position; swapping these two lines would
        // index one too far.
        m_index.insert(key, int(m_entries.size()));
        m_entries.push_back(Entry{key, QStringList{word}});
        return;
    }
    QStringList &forms = m_entries[size_t(*it)].forms;
    if (!forms.contains(word))
        forms.append(word);
}

void SearchDictionary::addToSearchDictionary(const QString &text)
{
    if (text.isEmpty())
        return;
    const QString lower = text.toLower();
    auto words = SearchPatterns::wordTokenPattern().globalMatch(lower);
    while (words.hasNext()) {
        const QString word = words.next().captured(0);
        // "IMG_2023 Perché" splits into "img", "2023" and "perché"; the number is dropped.
        if (word.size() < 3 || SearchPatterns::digitsOnlyPattern().match(word).hasMatch())
            continue;
        addWord(word);
    }
}

QStringList SearchDictionary::closestDictionaryKeys(const QString &key) const
{
    const int n = int(key.size());
    const int maxDist = n > 6 ? 2 : 1;
    // Starts one above the allowed distance so that any acceptable key beats it. For "gato" (limit
    // 1, best 2), "lago" at distance 2 is passed over, "gatto" at 1 is taken, and "lato" at 1 then
    // joins it.
    int best = maxDist + 1;
    std::vector<const Entry *> chosen;
    for (const Entry &entry : m_entries) {
        if (std::abs(int(entry.key.size()) - n) > maxDist)
            continue;
        // Passing the current best as the limit still returns ties exactly; anything worse fails
        // both tests below.
        const int d = boundedEditDistance(key, entry.key, best);
        if (d < best) {
            chosen.assign(1, &entry);
            best = d;
        } else if (d == best && d <= maxDist && chosen.size() < 3) {
            chosen.push_back(&entry);
        }
    }
    QStringList forms;
    for (const Entry *entry : chosen)
        forms += entry->forms;
    return forms;
}

// Counts insertions, deletions, replacements and swaps of neighbouring letters, keeping only three
// rows of the table. A result above the limit means just "too far", not always the exact distance.
int boundedEditDistance(const QString &a, const QString &b, int limit)
{
    const int m = int(b.size());
    std::vector<int> older(size_t(m) + 1), previous(size_t(m) + 1), current(size_t(m) + 1);
    for (int j = 0; j <= m; ++j)
        previous[size_t(j)] = j;
    for (int i = 1; i <= int(a.size()); ++i) {
        current[0] = i;
        int rowMin = i;
        for (int j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int cell = std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1, previous[size_t(j - 1)] + cost});
            // A swap reaches back two rows: for "maer" and "mare" the last cell takes older[2] + 1
            // = 1 instead of two replacements.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                cell = std::min(cell, older[size_t(j - 2)] + 1);
            current[size_t(j)] = cell;
            rowMin = std::min(rowMin, cell);
        }
        // Later rows build on this one or, by a swap at cost 1, on the one before, so none can
        // come back within the limit.
        if (rowMin > limit)
            return limit + 1;
        std::swap(older, previous);
        std::swap(previous, current);
    }
    return previous[size_t(m)];
}

QStringList expandSearchQuery(const SearchDictionary &dictionary, const QString &query)
{
    constexpr int kMaxVariants = 8;
    const QString q = query.toLower().trimmed();
    QStringList result;
    auto words = SearchPatterns::wordTokenPattern().globalMatch(q);
    while (words.hasNext()) {
        const QRegularExpressionMatch match = words.next();
        const QString w = match.captured(0);
        if (w.size() < 4 || SearchPatterns::digitsOnlyPattern().match(w).hasMatch())
            continue;
        const QString key = foldAccents(w);
        QStringList alternatives;
        // A known key never falls back to similar words, even if the filter leaves no
        // alternatives.
        if (const QStringList *forms = dictionary.formsOfKey(key)) {
            const auto keep = differsFrom(w);
            std::copy_if(forms->begin(), forms->end(), std::back_inserter(alternatives), keep);
        } else {
            alternatives = dictionary.closestDictionaryKeys(key);
        }
        for (const QString &alternative : alternatives) {
            // Each variant starts from q again: the match offsets fit only that text, and just one
            // word is replaced at a time.
            QString variant = q;
            variant.replace(match.capturedStart(0), match.capturedLength(0), alternative);
            if (!result.contains(variant))
                result.append(variant);
            // Earlier words use up the limit first, so later ones may get no variants.
            if (result.size() == kMaxVariants)
                return result;
        }
    }
    return result;
}

} // namespace corvanta
