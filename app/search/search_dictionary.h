#pragma once

#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace corvanta {

// The patterns the search and its dictionary share, compiled once.
struct SearchPatterns {
    // One word: a run of letters and digits of any script.
    static const QRegularExpression &wordTokenPattern();
    // ASCII digits only.
    static const QRegularExpression &digitsOnlyPattern();
};

// The words of the catalogue's names, descriptions, tags, labels and folders, keyed by
// an accent-free lower-case form. Keys and the forms of each key keep their insertion
// order: the variant order and the tie-breaks of the nearest keys depend on it.
class SearchDictionary final {
public:
    struct Entry {
        QString key;
        QStringList forms;
    };

    SearchDictionary() = default;

    const QString &signature() const { return m_signature; }
    void setSignature(const QString &signature) { m_signature = signature; }

    void clearSearchDictionary();
    int searchDictionarySize() const { return int(m_entries.size()); }
    // The forms of a key that is present; nullptr otherwise.
    const QStringList *formsOfKey(const QString &key) const;
    const std::vector<Entry> &entries() const { return m_entries; }

    // Adds every word of 3 or more UTF-16 units that is not all digits.
    void addToSearchDictionary(const QString &text);
    // The forms of the keys nearest to a key missing from the dictionary (at most three
    // keys, within 1 edit up to 6 units and 2 beyond).
    QStringList closestDictionaryKeys(const QString &key) const;

private:
    void addWord(const QString &word);

    std::vector<Entry> m_entries;
    QHash<QString, int> m_index;
    QString m_signature;
};

// Lower case, then the accented Latin letters of the fold table by their plain letter.
QString foldAccents(const QString &text);

// Optimal string alignment distance over UTF-16 units (insert, delete, substitute,
// swap neighbours); limit + 1 as soon as no alignment can stay within limit.
int boundedEditDistance(const QString &a, const QString &b, int limit);

// Up to 8 variants of a query, each with one word of 4 or more units replaced by
// another form of its key or by the forms of the nearest keys.
QStringList expandSearchQuery(const SearchDictionary &dictionary, const QString &query);

// True for every value that is not x.
template<typename T>
std::function<bool(const T &)> differsFrom(T x)
{
    return [x = std::move(x)](const T &value) { return !(value == x); };
}

} // namespace corvanta
