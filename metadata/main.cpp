// Reads the EXIF fields of files, one at a time, over standard input and output.
//
// Request: one line of JSON {"path_hex": <the path's bytes in hexadecimal>}.
// Reply:   one line of JSON {"container": "none" | "image" | "anywhere", "fields": {...}}
//          or {"error": <text>}.
// End of input ends the program; so does one file that takes longer than its limit.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>

#include "volumes/exif_fields.h"

namespace {

// The app gives up on a file long before this; the limit ends a worker whose app is
// gone (killed) while the library loops.
constexpr unsigned kSelfLimitSeconds = 60;
constexpr std::size_t kHeadBytes = 131072;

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

class OpenFile {
public:
    explicit OpenFile(const std::string &path)
        // Non-blocking: a FIFO under a media name must not hold the open.
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK))
    { }
    ~OpenFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

nlohmann::json readFile(const std::string &path)
{
    OpenFile file(path);
    if (file.fd() < 0)
        return {{"error", std::string("cannot open: ") + std::strerror(errno)}};
    struct stat st { };
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        return {{"error", "not a plain file"}};
    std::string head(kHeadBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(file.fd(), head.data() + got, head.size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {{"error", std::string("read: ") + std::strerror(errno)}};
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    head.resize(got);
    const auto *bytes = reinterpret_cast<const unsigned char *>(head.data());
    switch (corvanta::exif::classify(bytes, head.size())) {
    case corvanta::exif::Container::NotAnImage:
        return {{"container", "none"}};
    case corvanta::exif::Container::Image:
        return {{"container", "image"},
            {"fields", corvanta::exif::toJson(corvanta::exif::fieldsFromBytes(bytes, head.size()))}};
    case corvanta::exif::Container::ImageAnywhere:
        return {{"container", "anywhere"},
            {"fields", corvanta::exif::toJson(corvanta::exif::fieldsFromDescriptor(file.fd()))}};
    }
    return {{"error", "unknown container"}};
}

std::string fromHex(const std::string &hex)
{
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("path_hex");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (out.find('\0') != std::string::npos)
        throw std::invalid_argument("path_hex");
    return out;
}

void reply(const nlohmann::json &answer)
{
    // Text from the file may be any bytes: never a reason to drop the answer.
    const std::string line = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int, char **)
{
    limitAddressSpace();
    corvanta::exif::setUpLibrary();

    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json answer;
        ::alarm(kSelfLimitSeconds);
        try {
            const auto request = nlohmann::json::parse(line);
            answer = readFile(fromHex(request.at("path_hex").get<std::string>()));
        } catch (const std::bad_alloc &) {
            answer = {{"error", "out of memory"}};
        } catch (const std::exception &error) {
            answer = {{"error", error.what()}};
        }
        ::alarm(0);
        reply(answer);
    }
    return 0;
}
