#pragma once

#include <QList>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "phone/shared_bytes.h"

namespace corvanta {

// Text written into blocks of fixed capacity, for replies of tens of megabytes: no
// block is moved or copied once written, and the blocks go out as they are. Each
// block is mapped on its own in large pages where the system offers them: touching
// a reply's tens of thousands of small pages for the first time costs more than
// writing the text.
class JsonBlocks final {
public:
    static constexpr qsizetype kDefaultBlockBytes = qsizetype(2) << 20;

    explicit JsonBlocks(qsizetype blockBytes = kDefaultBlockBytes);

    void push_back(char c)
    {
        if (m_at == m_end)
            newBlock();
        *m_at++ = c;
    }
    void append(const char *data, size_t size)
    {
        while (size > 0) {
            if (m_at == m_end)
                newBlock();
            const size_t take = std::min(size, size_t(m_end - m_at));
            std::memcpy(m_at, data, take);
            m_at += take;
            data += take;
            size -= take;
        }
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    JsonBlocks &operator+=(std::string_view text)
    {
        append(text);
        return *this;
    }

    qint64 size() const;
    // The blocks written, in order, the last one cut to its length; the writer starts
    // over empty.
    QList<SharedBytes> take();

private:
    void newBlock();
    void closeBlock();

    qsizetype m_blockBytes;
    QList<SharedBytes> m_blocks;
    char *m_start = nullptr; // of the block being written
    char *m_at = nullptr;
    char *m_end = nullptr;
};

} // namespace corvanta
