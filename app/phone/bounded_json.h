#pragma once

#include <QByteArray>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace corvanta {

// How much structure a JSON text from outside may have. The depth matches the
// transfer socket's parser; the counts leave room for a whole phone library in one
// merge while keeping what a hostile body can make of a few megabytes small.
struct JsonBounds {
    int maxDepth = 32;
    qint64 maxValues = 8'000'000; // every value, containers included
    qint64 maxMembers = 4'096; // of one object
    qint64 maxElements = 2'000'000; // of one array
    qint64 maxStringBytes = 1 << 20; // of one string or key
};

// The text passed one of the bounds; what the phone link answers with 400.
class JsonBoundsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bounds as a parser callback sees the pieces: call it first in a callback of one's
// own (one object per parse). Throws JsonBoundsError as soon as a bound is passed.
class JsonBoundsCheck {
public:
    explicit JsonBoundsCheck(const JsonBounds &bounds = JsonBounds());
    void operator()(int depth, nlohmann::json::parse_event_t event, const nlohmann::json &parsed);

private:
    struct Open {
        bool array = false;
        qint64 count = 0;
    };
    void countValue();
    void checkString(const nlohmann::json &value) const;

    JsonBounds m_bounds;
    qint64 m_values = 0;
    std::vector<Open> m_open;
};

// Parses the text within the bounds: throws JsonBoundsError as soon as one is passed
// (nothing deeper is built), and answers a discarded value for text that is not JSON.
nlohmann::json parseBoundedJson(std::string_view text, const JsonBounds &bounds = JsonBounds());

// The same on a short-lived worker; the value comes back moved, never copied: a copy
// of a nested value recurses once per level.
QCoro::Task<nlohmann::json> parseBoundedJsonOffLoop(QByteArray text, JsonBounds bounds = JsonBounds());

} // namespace corvanta
