/*
 * Collects reply text in blocks of fixed capacity, each with its own memory mapping. Writing
 * advances m_at towards m_end; when they meet, newBlock() closes the current block and maps the
 * next, and take() closes the last one and hands over the list. The byte arrays are views into the
 * mappings, which the owner stored beside them unmaps once its last holder lets go.
 */
#include "phone/json_blocks.h"

#include <new>
#include <utility>

#include <sys/mman.h>

namespace corvanta {

namespace {

constexpr size_t kLargePage = size_t(2) << 20;
constexpr size_t kSmallPage = 4096;

// One anonymous mapping, its start on a large-page boundary so the whole of it can
// be served in large pages.
class MappedBlock final {
public:
    explicit MappedBlock(size_t size)
        : m_size((size + kSmallPage - 1) & ~(kSmallPage - 1))
    {
        size = m_size;
        // Asks for one large page more than needed, then cuts off both ends. For a 2 MiB block, 4
        // MiB are mapped; if they start at 3 MiB, the block begins at 4 MiB and 1 MiB is returned
        // on each side.
        const size_t reach = size + kLargePage;
        void *mapped = ::mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        char *const first = static_cast<char *>(mapped);
        char *const aligned
            = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(first) + kLargePage - 1) & ~(kLargePage - 1));
        if (aligned > first)
            ::munmap(first, size_t(aligned - first));
        char *const tail = aligned + size;
        if (first + reach > tail)
            ::munmap(tail, size_t(first + reach - tail));
        m_data = aligned;
        // Only a hint: without large pages the block is an ordinary mapping.
        ::madvise(m_data, m_size, MADV_HUGEPAGE);
    }
    ~MappedBlock() { ::munmap(m_data, m_size); }
    Q_DISABLE_COPY_MOVE(MappedBlock)

    char *data() const { return m_data; }

private:
    char *m_data = nullptr;
    size_t m_size;
};

} // namespace

JsonBlocks::JsonBlocks(qsizetype blockBytes)
    : m_blockBytes(blockBytes > 0 ? blockBytes : kDefaultBlockBytes)
{ }

qint64 JsonBlocks::size() const
{
    // The open block's byte array is not set until it closes, so its length comes from the
    // pointers.
    qint64 total = m_at - m_start;
    for (qsizetype i = 0; i + 1 < m_blocks.size(); ++i)
        total += m_blocks.at(i).bytes.size();
    return total;
}

void JsonBlocks::closeBlock()
{
    if (m_blocks.isEmpty())
        return;
    // Makes a view without copying, so the bytes must not be used after their owner is gone.
    m_blocks.last().bytes = QByteArray::fromRawData(m_start, m_at - m_start);
}

void JsonBlocks::newBlock()
{
    closeBlock();
    auto block = std::make_shared<MappedBlock>(size_t(m_blockBytes));
    m_start = m_at = block->data();
    m_end = m_start + m_blockBytes;
    m_blocks.append(SharedBytes{QByteArray(), std::move(block)});
}

QList<SharedBytes> JsonBlocks::take()
{
    closeBlock();
    // With the pointers equal again, the next write maps a new block and cannot touch those handed
    // out.
    m_start = m_at = m_end = nullptr;
    return std::exchange(m_blocks, {});
}

} // namespace corvanta
