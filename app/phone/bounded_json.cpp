#include "phone/bounded_json.h"

#include <vector>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace corvanta {

namespace {

using Json = nlohmann::json;
using Event = Json::parse_event_t;

struct Open {
    bool array = false;
    qint64 count = 0;
};

} // namespace

Json parseBoundedJson(std::string_view text, const JsonBounds &bounds)
{
    qint64 values = 0;
    std::vector<Open> open;
    open.reserve(size_t(bounds.maxDepth) + 1);
    const auto countValue = [&] {
        if (++values > bounds.maxValues)
            throw JsonBoundsError("JSON with more than " + std::to_string(bounds.maxValues) + " values");
        if (!open.empty() && open.back().array && ++open.back().count > bounds.maxElements)
            throw JsonBoundsError("JSON array with more than " + std::to_string(bounds.maxElements) + " elements");
    };
    const auto checkString = [&](const Json &value) {
        if (value.is_string() && qint64(value.get_ref<const std::string &>().size()) > bounds.maxStringBytes)
            throw JsonBoundsError("JSON string longer than " + std::to_string(bounds.maxStringBytes) + " bytes");
    };
    // Runs as each piece is parsed, so a bound stops the parse before anything past it
    // is built.
    const Json::parser_callback_t check = [&](int depth, Event event, Json &parsed) {
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            if (depth >= bounds.maxDepth)
                throw JsonBoundsError("JSON nested deeper than " + std::to_string(bounds.maxDepth) + " levels");
            countValue();
            open.push_back(Open{event == Event::array_start, 0});
            break;
        case Event::object_end:
        case Event::array_end:
            if (!open.empty())
                open.pop_back();
            break;
        case Event::key:
            checkString(parsed);
            if (!open.empty() && ++open.back().count > bounds.maxMembers)
                throw JsonBoundsError("JSON object with more than " + std::to_string(bounds.maxMembers) + " members");
            break;
        case Event::value:
            checkString(parsed);
            countValue();
            break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
}

QCoro::Task<Json> parseBoundedJsonOffLoop(QByteArray text, JsonBounds bounds)
{
    struct Parsed {
        // The worker's value travels in a box: a future hands out copies of its result.
        std::shared_ptr<Json> value;
        std::string boundsError;
    };
    QFuture<Parsed> parsing = QtConcurrent::run([text = std::move(text), bounds] {
        Parsed out;
        try {
            out.value = std::make_shared<Json>(
                parseBoundedJson(std::string_view(text.constData(), size_t(text.size())), bounds));
        } catch (const JsonBoundsError &error) {
            out.boundsError = error.what();
        }
        return out;
    });
    const Parsed parsed = co_await parsing;
    if (!parsed.value)
        throw JsonBoundsError(parsed.boundsError);
    Json value = std::move(*parsed.value);
    co_return value;
}

} // namespace corvanta
