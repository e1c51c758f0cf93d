#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace corvanta {

// One element of "tags" (hash, tag) or of "descriptions" (hash, description).
struct TagsJsonPair {
    QString hash;
    QString text;
};

// The document of the tags archive, written without indentation in its fixed key order.
QByteArray writeTagsJson(
    const QDateTime &exportedAt, const std::vector<TagsJsonPair> &tags, const std::vector<TagsJsonPair> &descriptions);

// One list of the document as read: its elements up to the first that is not of
// the expected shape, and that element's error.
struct TagsJsonList {
    bool isList = false; // absent or not an array: false
    std::vector<TagsJsonPair> items;
    std::optional<QString> error;
};

struct TagsJsonContent {
    // Set when the document as a whole is unusable (UTF-8, syntax, not an object,
    // bad version): nothing of it may be stored.
    std::optional<QString> error;
    TagsJsonList tags;
    TagsJsonList descriptions;
};

// Reads the document without building its tree: only "version" and the elements'
// texts are kept, so a small entry of deeply nested or countless empty values
// costs no more than its own size. Malformed UTF-8 anywhere refuses the whole document.
TagsJsonContent readTagsJson(const QByteArray &utf8);

} // namespace corvanta
