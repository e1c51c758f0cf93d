/*
 * Turns the body of a phone's merge request into a MergeRequest and throws std::runtime_error,
 * with the key named where there is one, when a value has the wrong type. A parsed document goes
 * straight to readRequest. Raw text is parsed with a callback that converts the elements of
 * "files" and "tags" as they appear and drops them from the document, so a large index is never
 * held as JSON in full. readRequest then reads the remaining keys and takes over the converted
 * lists, which gives both ways the same defaults and the same order of errors.
 */
#include "phone/merge_request.h"

#include <cstdint>
#include <optional>
#include <limits>
#include <stdexcept>
#include <string>

namespace corvanta {
namespace {

using Json = nlohmann::json;

// Builds texts such as "size" is not an integer, with the key in quotes. It never returns, so the
// readers below need no branch after calling it.
[[noreturn]] void wrongType(const char *key, const char *type)
{
    throw std::runtime_error(std::string("\"") + key + "\" is not " + type);
}

// The value of a key, none when absent or null.
const Json *present(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// An absent or null key gives nothing, while a value of another type throws. Callers can therefore
// add a default with value_or without hiding a malformed request.
std::optional<QString> textOf(const Json &object, const char *key)
{
    const Json *value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        wrongType(key, "a text");
    return QString::fromStdString(value->get_ref<const std::string &>());
}

// Accepts whole numbers that fit a signed 64-bit value. A number written as 1.0 is parsed as a
// real and is refused.
std::optional<qint64> integerOf(const Json &object, const char *key)
{
    const Json *value = present(object, key);
    if (!value)
        return std::nullopt;
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // them as well, so this case has to come first. 9223372036854775807 passes; one more would
    // turn negative in the cast and is refused.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max()))
            wrongType(key, "an integer in range");
        return qint64(number);
    }
    if (!value->is_number_integer())
        wrongType(key, "an integer");
    return value->get<qint64>();
}

// Whole numbers are accepted too, so a latitude sent as 45 reads as 45.0.
std::optional<double> numberOf(const Json &object, const char *key)
{
    const Json *value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        wrongType(key, "a number");
    return value->get<double>();
}

std::optional<bool> boolOf(const Json &object, const char *key)
{
    const Json *value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        wrongType(key, "a bool");
    return value->get<bool>();
}

// Keys whose every value but true reads as false.
bool trueOnly(const Json &object, const char *key)
{
    // Unlike boolOf, a wrong type is no error here: 1 or the text "true" simply reads as false.
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Returns a pointer into the document, or null when the key is absent or null; the caller decides
// whether the list is required.
const Json *listOf(const Json &object, const char *key)
{
    const Json *value = present(object, key);
    if (value && !value->is_array())
        wrongType(key, "a list");
    return value;
}

// A missing list is an empty one, but a null inside a list is an error, since every element must
// be a text.
QStringList textList(const Json &object, const char *key)
{
    QStringList out;
    const Json *list = listOf(object, key);
    if (!list)
        return out;
    out.reserve(qsizetype(list->size()));
    for (const Json &element : *list) {
        if (!element.is_string())
            throw std::runtime_error(std::string("an element of \"") + key + "\" is not a text");
        out.append(QString::fromStdString(element.get_ref<const std::string &>()));
    }
    return out;
}

// Only "id" is required. Its form is not checked here: callers test it with isContentFingerprint
// and count the misfits, whereas a wrong type throws and ends the whole request.
PhoneIndexEntry readEntry(const Json &entry)
{
    if (!entry.is_object())
        throw std::runtime_error("an element of \"files\" is not an object");
    PhoneIndexEntry out;
    const std::optional<QString> id = textOf(entry, "id");
    if (!id)
        throw std::runtime_error("an element of \"files\" has no \"id\"");
    out.id = *id;
    out.name = textOf(entry, "name").value_or(QString());
    out.size = integerOf(entry, "size");
    out.createdAt = integerOf(entry, "created_at");
    out.lat = numberOf(entry, "lat");
    out.lng = numberOf(entry, "lng");
    // The type may come as a name or as a number, and only the matching field is filled. integerOf
    // looks the key up again so that its type and range checks apply.
    if (const Json *media = present(entry, "media_type")) {
        if (media->is_string())
            out.mediaName = QString::fromStdString(media->get_ref<const std::string &>());
        else
            out.mediaCode = integerOf(entry, "media_type");
    }
    out.path = textOf(entry, "path").value_or(QString());
    out.folder = textOf(entry, "folder").value_or(QString());
    out.description = textOf(entry, "file_description").value_or(QString());
    out.icloud = trueOnly(entry, "icloud");
    return out;
}

} // namespace

// Exactly 20 characters, digits or lowercase a to f. "0123456789abcdef0123" passes; the same text
// with a capital A does not.
bool isContentFingerprint(const QString &id)
{
    if (id.size() != 20)
        return false;
    for (const QChar c : id) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

namespace {

// "files" and "tags" read element by element while the body is parsed; the first
// element error is kept and raised where the whole reading would meet it.
struct StreamedList {
    bool active = false; // the key's last value was a list, read here
    std::optional<std::string> error;
};

// What the parser callback collects for readRequest. The entries are valid only while the matching
// list is active and has no error.
struct StreamedLists {
    StreamedList files;
    StreamedList tags;
    std::vector<PhoneIndexEntry> fileEntries;
    std::vector<PhoneTagEntry> tagEntries;
    int invalidIds = 0;
};

// Both keys must be present, though either text may be empty.
PhoneTagEntry readTag(const Json &element)
{
    if (!element.is_object())
        throw std::runtime_error("an element of \"tags\" is not an object");
    const std::optional<QString> fileId = textOf(element, "file_id");
    const std::optional<QString> tag = textOf(element, "tag");
    if (!fileId || !tag)
        throw std::runtime_error("an element of \"tags\" lacks \"file_id\" or \"tag\"");
    return {*fileId, *tag};
}

// The whole reading; `streamed` holds the lists already read from the text, if any.
MergeRequest readRequest(const Json &body, StreamedLists *streamed)
{
    if (!body.is_object())
        throw std::runtime_error("request body is not a JSON object");
    MergeRequest out;
    out.deviceId = textOf(body, "device_id").value_or(QString());
    // Without an active streamed list the document is read instead. That also covers a "files"
    // that is null or not a list, so both ways raise the same error.
    if (streamed && streamed->files.active) {
        if (streamed->files.error)
            throw std::runtime_error(*streamed->files.error);
        // Moved out, so a StreamedLists serves one reading only.
        out.files = std::move(streamed->fileEntries);
        out.invalidIds = streamed->invalidIds;
    } else {
        const Json *files = listOf(body, "files");
        if (!files)
            throw std::runtime_error("\"files\" is missing");
        out.files.reserve(files->size());
        for (const Json &element : *files) {
            PhoneIndexEntry entry = readEntry(element);
            if (!isContentFingerprint(entry.id)) {
                // An id of the wrong form drops the entry and is counted; the rest of the request
                // goes on.
                ++out.invalidIds;
                continue;
            }
            out.files.push_back(std::move(entry));
        }
    }
    if (streamed && streamed->tags.active) {
        if (streamed->tags.error)
            throw std::runtime_error(*streamed->tags.error);
        out.tags = std::move(streamed->tagEntries);
    } else if (const Json *tags = listOf(body, "tags")) {
        out.tags.reserve(tags->size());
        for (const Json &element : *tags)
            out.tags.push_back(readTag(element));
    }
    // A request that does not say otherwise counts as the last one.
    out.isLast = boolOf(body, "is_last").value_or(true);
    out.lastSyncTs = integerOf(body, "last_sync_ts");
    out.deletedIds = textList(body, "deleted_ids");
    out.supportsDeviceCopies = trueOnly(body, "supports_device_copies");
    out.deletedEverywhereIds = textList(body, "deleted_everywhere_ids");
    out.phoneCopyRemovedIds = textList(body, "phone_copy_removed_ids");
    if (const Json *seen = present(body, "otg_last_seen")) {
        if (!seen->is_object())
            wrongType("otg_last_seen", "an object");
        for (auto it = seen->begin(); it != seen->end(); ++it) {
            // A null time is kept as 0, so the serial still appears in the result.
            qint64 value = 0;
            if (!it->is_null()) {
                // Unsigned values are range-checked as in integerOf, and the second branch takes
                // the negative ones. An unsigned value that is too large matches neither and
                // throws.
                if (it->is_number_unsigned()
                    && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max()))
                    value = qint64(it->get<std::uint64_t>());
                else if (it->is_number_integer() && !it->is_number_unsigned())
                    value = it->get<qint64>();
                else
                    throw std::runtime_error("a value of \"otg_last_seen\" is not an integer");
            }
            out.otgLastSeen.emplace_back(QString::fromStdString(it.key()), value);
        }
    }
    return out;
}

} // namespace

MergeRequest readMergeRequest(const nlohmann::json &body)
{
    return readRequest(body, nullptr);
}

MergeRequest decodeMergeRequest(const char *begin, const char *end)
{
    StreamedLists streamed;
    StreamedList *current = nullptr; // the list whose elements are being read
    std::string lastKey;
    // Converts one element. An exception is stored instead of leaving the parser, and later
    // elements of that list are skipped. readRequest raises it in its turn, so a wrong "device_id"
    // is still reported before a wrong file.
    const auto take = [&streamed](StreamedList &list, const Json &element) {
        if (list.error)
            return;
        try {
            if (&list == &streamed.files) {
                PhoneIndexEntry entry = readEntry(element);
                if (isContentFingerprint(entry.id))
                    streamed.fileEntries.push_back(std::move(entry));
                else
                    ++streamed.invalidIds;
            } else {
                streamed.tagEntries.push_back(readTag(element));
            }
        } catch (const std::exception &error) {
            list.error = error.what();
        }
    };
    const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json &parsed) -> bool {
        using Event = Json::parse_event_t;
        // Depth 1 covers the keys of the outer object and the start and end of the lists directly
        // under them.
        if (depth == 1) {
            if (event == Event::key) {
                lastKey = parsed.get<std::string>();
                // A key given twice keeps its last value, as the document would.
                if (lastKey == "files") {
                    // Entries, error and count from the earlier list are all cleared, or the two
                    // lists would be mixed.
                    streamed.files = StreamedList();
                    streamed.fileEntries.clear();
                    streamed.invalidIds = 0;
                } else if (lastKey == "tags") {
                    streamed.tags = StreamedList();
                    streamed.tagEntries.clear();
                }
                current = nullptr;
            } else if (event == Event::array_start && (lastKey == "files" || lastKey == "tags")) {
                current = lastKey == "files" ? &streamed.files : &streamed.tags;
                // Set only when a list really starts, so "files": null stays inactive and is
                // reported as missing.
                current->active = true;
            } else if (event == Event::array_end) {
                current = nullptr;
            }
            return true;
        }
        // An element of the list being read: taken, then left out of the document.
        if (depth == 2 && current
            && (event == Event::object_end || event == Event::array_end || event == Event::value)) {
            take(*current, parsed);
            return false;
        }
        // The start of an element must be kept: refusing it there would skip its members, and
        // object_end would have nothing to convert. Deeper values are kept for the same reason.
        return true;
    };
    // The last argument turns parse exceptions off; broken text gives a discarded value instead.
    // In a good body the streamed lists are left as empty arrays.
    const Json body = Json::parse(begin, end, callback, false);
    if (body.is_discarded())
        throw std::runtime_error("request body is not JSON");
    if (!body.is_object())
        throw std::runtime_error("request body is not a JSON object");
    return readRequest(body, &streamed);
}

} // namespace corvanta
