#include "slm_updater/crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#if defined(SLM_WITH_ISAL)
#include <isa-l/crc.h>
#endif

namespace slm {

std::uint32_t crc32_continue(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
#if defined(SLM_WITH_ISAL)
    // ISA-L folds with carry-less multiplication where the processor has it (several times
    // zlib 1.2's table speed); the same reflected CRC-32 as zlib's.
    return crc32_gzip_refl(crc, p, left);
#else
    uLong c = crc;
    while (left > 0) {
        const uInt n = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
        c = ::crc32(c, p, n);
        p += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(c);
#endif
}

}  // namespace slm
