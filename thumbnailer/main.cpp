// Serves thumbnail jobs one at a time over standard input and output.
//
// Request: one line of JSON {"op": "photo" | "content", "path": <text>, "size": <int>}.
// Reply:   "ok <n>\n" followed by n bytes of the image, or "fail <reason>\n".
// End of input ends the program.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "jobs.h"

namespace {

// AddressSanitizer reserves terabytes of address space up front, so the ceiling
// would stop a sanitized build from starting at all.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressCeiling = false;
#else
constexpr bool kAddressCeiling = true;
#endif

void limitAddressSpace()
{
    if (!kAddressCeiling)
        return;
    const rlim_t ceiling = rlim_t(1) << 30;
    rlimit limit{ceiling, ceiling};
    setrlimit(RLIMIT_AS, &limit);
}

void reply(const corvanta::thumbnailer::JobResult &result)
{
    if (result.ok) {
        std::printf("ok %zu\n", result.bytes.size());
        std::fwrite(result.bytes.data(), 1, result.bytes.size(), stdout);
    } else {
        std::string reason = result.error.empty() ? std::string("unknown error") : result.error;
        for (char &c : reason) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        std::printf("fail %s\n", reason.c_str());
    }
    std::fflush(stdout);
}

} // namespace

int main(int, char **)
{
    limitAddressSpace();
    corvanta::thumbnailer::setUpImageLibrary();

    std::string line;
    while (std::getline(std::cin, line)) {
        corvanta::thumbnailer::JobResult result;
        try {
            const auto request = nlohmann::json::parse(line);
            const std::string op = request.at("op").get<std::string>();
            const std::string path = request.at("path").get<std::string>();
            const int size = request.at("size").get<int>();
            if (size < 1 || size > 10000)
                result.error = "size out of range";
            else if (op == "photo")
                result = corvanta::thumbnailer::makePhotoThumbnail(path, size);
            else if (op == "content")
                result = corvanta::thumbnailer::makeContentPreview(path, size);
            else
                result.error = "unknown op";
        } catch (const std::bad_alloc &) {
            result = {false, {}, "out of memory"};
        } catch (const std::exception &error) {
            result = {false, {}, error.what()};
        }
        reply(result);
    }
    return 0;
}
