/*
 * Parses JSON under limits on depth, value count, array and object size and string length, so that
 * a small text cannot grow into an unbounded structure. The parser reports each piece to a
 * checker, which keeps a stack of the open containers and throws once a limit is passed. A
 * coroutine wraps this to run on a worker thread and hands the result or the limit error back to
 * its caller.
 */
#include "phone/bounded_json.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace corvanta {

namespace {

using Json = nlohmann::json;
using Event = Json::parse_event_t;

} // namespace

JsonBoundsCheck::JsonBoundsCheck(const JsonBounds &bounds)
    : m_bounds(bounds)
{
    m_open.reserve(size_t(bounds.maxDepth) + 1);
}

void JsonBoundsCheck::countValue()
{
    // Containers count as values and keys do not: [1,{"a":2}] makes four. Reaching the limit
    // exactly is allowed.
    if (++m_values > m_bounds.maxValues)
        throw JsonBoundsError("JSON with more than " + std::to_string(m_bounds.maxValues) + " values");
    if (!m_open.empty() && m_open.back().array && ++m_open.back().count > m_bounds.maxElements)
        throw JsonBoundsError("JSON array with more than " + std::to_string(m_bounds.maxElements) + " elements");
}

void JsonBoundsCheck::checkString(const Json &value) const
{
    if (value.is_string() && qint64(value.get_ref<const std::string &>().size()) > m_bounds.maxStringBytes)
        throw JsonBoundsError("JSON string longer than " + std::to_string(m_bounds.maxStringBytes) + " bytes");
}

// Runs as each piece is parsed, so a bound stops the parse before anything past it is
// built.
void JsonBoundsCheck::operator()(int depth, Event event, const Json &parsed)
{
    switch (event) {
    case Event::object_start:
    case Event::array_start:
        // The outermost container has depth 0, so a limit of 2 accepts [[1]] and stops [[[1]]] at
        // its third bracket.
        if (depth >= m_bounds.maxDepth)
            throw JsonBoundsError("JSON nested deeper than " + std::to_string(m_bounds.maxDepth) + " levels");
        // Counted before the push, so a nested container is an element of its parent and not of
        // itself.
        countValue();
        m_open.push_back(Open{event == Event::array_start, 0});
        break;
    case Event::object_end:
    case Event::array_end:
        if (!m_open.empty())
            m_open.pop_back();
        break;
    case Event::key:
        checkString(parsed);
        // Each key counts as it is read, so repeated names count every time.
        if (!m_open.empty() && ++m_open.back().count > m_bounds.maxMembers)
            throw JsonBoundsError("JSON object with more than " + std::to_string(m_bounds.maxMembers) + " members");
        break;
    case Event::value:
        checkString(parsed);
        countValue();
        break;
    }
}

Json parseBoundedJson(std::string_view text, const JsonBounds &bounds)
{
    JsonBoundsCheck check(bounds);
    const Json::parser_callback_t callback = [&check](int depth, Event event, Json &parsed) {
        check(depth, event, parsed);
        // True keeps every piece; limits act by throwing, not by filtering.
        return true;
    };
    // Turning exceptions off covers syntax errors only, which give a discarded value. A limit
    // error thrown in the callback still reaches the caller.
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
}

QCoro::Task<Json> parseBoundedJsonOffLoop(QByteArray text, JsonBounds bounds)
{
    struct Parsed {
        // The worker's value travels in a box: a future hands out copies of its result.
        std::shared_ptr<Json> value;
        std::string boundsError;
    };
    // The lambda owns the text, so the view passed to the parser stays valid for the whole run.
    QFuture<Parsed> parsing = QtConcurrent::run([text = std::move(text), bounds] {
        Parsed out;
        try {
            out.value = std::make_shared<Json>(
                parseBoundedJson(std::string_view(text.constData(), size_t(text.size())), bounds));
        } catch (const JsonBoundsError &error) {
            // The limit error crosses threads as text and is thrown anew after the await, so the
            // caller can catch it by its own type.
            out.boundsError = error.what();
        }
        return out;
    });
    const Parsed parsed = co_await parsing;
    // An empty box means a limit was passed. Malformed JSON fills the box with a discarded value
    // and is returned normally.
    if (!parsed.value)
        throw JsonBoundsError(parsed.boundsError);
    // The result is const but the boxed value is not, so a large document can be moved out instead
    // of copied.
    Json value = std::move(*parsed.value);
    co_return value;
}

} // namespace corvanta
