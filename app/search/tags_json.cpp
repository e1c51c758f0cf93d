/*
 * Writes the tags archive's JSON document and reads it back. Writing builds an ordered tree and
 * dumps it; reading checks the bytes as UTF-8, then streams them through an event handler that
 * keeps a small state instead of a tree. Errors have two levels: one that spoils the document ends
 * up in the result's own error with both lists left empty, while a badly shaped element only stops
 * its own list, which keeps the elements before it.
 */
#include "search/tags_json.h"

#include <QStringDecoder>

#include <limits>

#include <nlohmann/json.hpp>

namespace corvanta {
namespace {

using Json = nlohmann::json;

// Keeps "version" and the two lists' texts; every other value is walked past
// (counted as nesting only), so its size never turns into memory.
class TagsJsonReader final : public nlohmann::json_sax<Json> {
public:
    // Filled while parsing, so it can hold half a document when a syntax error comes late.
    // readTagsJson takes it over only after its checks have passed.
    TagsJsonContent content;
    std::optional<qint64> version; // absent or not an integer: none
    bool rootIsObject = false;
    std::optional<QString> syntaxError;

    bool null() override { return value(Kind::Other); }
    bool boolean(bool) override { return value(Kind::Other); }
    bool number_integer(number_integer_t n) override { return value(Kind::Integer, nullptr, n); }
    // The parser reports integers without a minus sign here, so an ordinary version 1 arrives
    // through this method. A number beyond the qint64 range would change its value in the cast, so
    // it counts as no integer at all.
    bool number_unsigned(number_unsigned_t n) override
    {
        if (n > number_unsigned_t(std::numeric_limits<qint64>::max()))
            return value(Kind::Other);
        return value(Kind::Integer, nullptr, qint64(n));
    }
    bool number_float(number_float_t, const string_t &) override { return value(Kind::Other); }
    bool string(string_t &text) override { return value(Kind::String, &text); }
    bool binary(binary_t &) override { return value(Kind::Other); }
    bool start_object(std::size_t) override { return value(Kind::Object); }
    bool start_array(std::size_t) override { return value(Kind::Array); }

    // Names inside a skipped value are ignored; otherwise a nested "version" would replace the
    // root key or field whose value is being handled.
    bool key(string_t &name) override
    {
        if (m_skip == 0) {
            if (m_where == Where::Root)
                m_rootKey = name;
            else if (m_where == Where::Element)
                m_field = name;
        }
        return true;
    }

    // The skip depth has to be tested first: while it is above zero, the end belongs to a skipped
    // container and must not move the state.
    bool end_object() override
    {
        if (m_skip > 0) {
            --m_skip;
            return true;
        }
        if (m_where == Where::Element) {
            finishElement();
            m_where = Where::List;
        } else if (m_where == Where::Root) {
            m_where = Where::Done;
        }
        return true;
    }

    bool end_array() override
    {
        if (m_skip > 0) {
            --m_skip;
            return true;
        }
        if (m_where == Where::List) {
            m_list = nullptr;
            m_where = Where::Root;
        }
        return true;
    }

    // Returning false stops the parser; the stored message is how readTagsJson learns of the
    // failure.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override
    {
        syntaxError = QString::fromUtf8(error.what());
        return false;
    }

private:
    // The usual path is Top, Root, List, Element, then back to List for the next element and to
    // Root when the array ends. Done follows the end of the root object, or a root that is no
    // object.
    enum class Where {
        Top,
        Root,
        List,
        Element,
        Done
    };
    enum class Kind {
        Other,
        Integer,
        String,
        Object,
        Array
    };

    static bool opens(Kind kind) { return kind == Kind::Object || kind == Kind::Array; }

    // Single entry for scalars and opening containers. It returns true in every case, so a badly
    // shaped element doesn't end the parse and a syntax error further on is still found. Cases
    // that return early have entered the container; those that break leave it to be skipped.
    bool value(Kind kind, string_t *text = nullptr, qint64 integer = 0)
    {
        if (m_skip > 0) {
            if (opens(kind))
                ++m_skip;
            return true;
        }
        switch (m_where) {
        case Where::Top:
            if (kind == Kind::Object) {
                rootIsObject = true;
                m_where = Where::Root;
                return true;
            }
            m_where = Where::Done;
            break;
        case Where::Root:
            if (m_rootKey == "version") {
                // With a repeated key the last value counts, so a later "version" that is no
                // integer clears an earlier valid one.
                version = kind == Kind::Integer ? std::optional<qint64>(integer) : std::nullopt;
            } else if (m_rootKey == "tags" || m_rootKey == "descriptions") {
                const bool tags = m_rootKey == "tags";
                TagsJsonList &list = tags ? content.tags : content.descriptions;
                // A repeated list key starts afresh, dropping the earlier items and error. If the
                // new value is no array, isList stays false.
                list = TagsJsonList{};
                if (kind == Kind::Array) {
                    list.isList = true;
                    m_list = &list;
                    m_listName = tags ? "tags" : "descriptions";
                    m_textField = tags ? "tag" : "description";
                    m_index = 0;
                    m_where = Where::List;
                    return true;
                }
            }
            break;
        case Where::List:
            // Counted before the checks, so messages number elements from 1. After the first error
            // the remaining elements are walked past and the items already read are kept.
            ++m_index;
            if (m_list->error)
                break;
            if (kind == Kind::Object) {
                // Cleared for each element, or a missing field would silently take the previous
                // element's value.
                m_hash.reset();
                m_text.reset();
                m_elementError.reset();
                m_field.clear();
                m_where = Where::Element;
                return true;
            }
            m_list->error = QStringLiteral("Elemento %1 di \"%2\": non è un oggetto").arg(m_index).arg(m_listName);
            break;
        case Where::Element:
            if (m_field == "hash" || m_field == m_textField) {
                // The first error of an element stays, even if the same field appears again as a
                // string. With two strings for one field, the later one wins.
                std::optional<QString> &slot = m_field == "hash" ? m_hash : m_text;
                if (kind == Kind::String)
                    slot = QString::fromStdString(*text);
                else if (!m_elementError)
                    m_elementError = notText(m_field);
            }
            break;
        case Where::Done:
            break;
        }
        // A container no state has entered is skipped by depth. For an unknown root key holding
        // {"a": [1]}, the depth goes to 1 at the object and 2 at the array, the number is ignored,
        // and the two ends bring it back to 0, where the root's next key is heard again.
        if (opens(kind))
            m_skip = 1;
        return true;
    }

    QString notText(const std::string &field) const
    {
        return QStringLiteral("Elemento %1 di \"%2\": \"%3\" non è un testo")
            .arg(m_index)
            .arg(m_listName, QString::fromStdString(field));
    }

    // A missing field gets the same message as one that is not a text, with the hash checked
    // first. Once both checks leave no error, both optionals hold a value, which makes the
    // dereferences below valid.
    void finishElement()
    {
        if (m_list->error)
            return;
        if (!m_elementError && !m_hash)
            m_elementError = notText("hash");
        if (!m_elementError && !m_text)
            m_elementError = notText(m_textField);
        if (m_elementError)
            m_list->error = m_elementError;
        else
            m_list->items.push_back(TagsJsonPair{*m_hash, *m_text});
    }

    Where m_where = Where::Top;
    qint64 m_skip = 0;
    std::string m_rootKey;
    std::string m_field;
    // Points into `content` and is set only between the start and the end of a list's array.
    TagsJsonList *m_list = nullptr;
    QString m_listName;
    std::string m_textField;
    qsizetype m_index = 0;
    std::optional<QString> m_hash;
    std::optional<QString> m_text;
    std::optional<QString> m_elementError;
};

// Answers whether the whole input decodes, in pieces of 1 MiB whose decoded text is thrown away.
// Empty input passes here and is left for the parser to refuse.
bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    constexpr qsizetype kChunk = 1 << 20;
    // Chunked, so a large entry never doubles as one UTF-16 copy; a sequence cut at a
    // chunk edge is carried over by hand because the decoder is stateless.
    qsizetype start = 0;
    while (start < bytes.size()) {
        // If a three-byte sequence starts at offset 1048575, the first edge at 1048576 falls on a
        // continuation byte. The end then moves back to 1048575, and the next piece begins with
        // the complete sequence.
        qsizetype end = std::min(bytes.size(), start + kChunk);
        if (end < bytes.size()) {
            // Step back to the first byte of a sequence.
            while (end > start && (uchar(bytes[end]) & 0xC0) == 0x80)
                --end;
            // A whole piece of continuation bytes can't be valid UTF-8; without this exit `start`
            // would also stop advancing and the loop would never end.
            if (end == start)
                return false;
        }
        // The decoding runs when the result becomes a text.
        const QString decoded = decoder.decode(QByteArrayView(bytes).sliced(start, end - start));
        if (decoder.hasError())
            return false;
        start = end;
    }
    return true;
}

} // namespace

// The ordered JSON type keeps keys in the order they are assigned, so moving these assignments
// changes the written document. The export time is written without a zone, and readTagsJson walks
// past it.
QByteArray writeTagsJson(
    const QDateTime &exportedAt, const std::vector<TagsJsonPair> &tags, const std::vector<TagsJsonPair> &descriptions)
{
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["exported_at"] = exportedAt.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).toStdString();
    auto list = [](const std::vector<TagsJsonPair> &pairs, const char *textKey) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const TagsJsonPair &pair : pairs) {
            nlohmann::ordered_json element;
            element["hash"] = pair.hash.toStdString();
            element[textKey] = pair.text.toStdString();
            array.push_back(std::move(element));
        }
        return array;
    };
    document["tags"] = list(tags, "tag");
    document["descriptions"] = list(descriptions, "description");
    return QByteArray::fromStdString(document.dump());
}

// The order of the checks matters: a syntax error may leave the root flag, version and lists
// partly filled, so it is looked at before them. Errors of a single list do not set the document's
// error; the caller finds them in that list.
TagsJsonContent readTagsJson(const QByteArray &utf8)
{
    TagsJsonContent out;
    if (!isValidUtf8(utf8)) {
        out.error = QStringLiteral("Il contenuto di corvanta_tags.json non è UTF-8 valido");
        return out;
    }
    TagsJsonReader reader;
    Json::sax_parse(utf8.constBegin(), utf8.constEnd(), &reader);
    if (reader.syntaxError) {
        out.error = reader.syntaxError;
        return out;
    }
    if (!reader.rootIsObject) {
        out.error = QStringLiteral("Il contenuto di corvanta_tags.json non è un oggetto JSON");
        return out;
    }
    // A missing or non-integer version becomes 0 and is refused like any other number but 1. Even
    // 1.0 is refused, because it arrives as a float.
    if (reader.version.value_or(0) != 1) {
        out.error = QStringLiteral("Versione non supportata");
        return out;
    }
    out.tags = std::move(reader.content.tags);
    out.descriptions = std::move(reader.content.descriptions);
    return out;
}

} // namespace corvanta
