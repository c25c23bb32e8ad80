// XOR kernels on 128-bit SSE2 registers, the baseline of every x86-64 processor. A strip of two
// 64-byte blocks is combined in eight registers, so each source pointer is fetched once per
// 128 bytes and the destination is touched once per group of sources.
#include <emmintrin.h>

#include "kx_parity.h"
#include "kx_xor_kernels.h"

// One 64-byte block at `off`: the first input XOR every source from k0 on, in four registers.
static inline __attribute__((always_inline)) void XorSse2Block(const uint8_t* first,
                                                               const uint8_t* const* s,
                                                               uint64_t off, uint32_t k0,
                                                               uint32_t n, __m128i a[4])
{
    // The loads take any address, so neither the first input nor the sources need alignment. The
    // caller must have 64 readable bytes at `off` in every buffer.
    const uint8_t* f = first + off;
    for (int i = 0; i < 4; i++) {
        a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 16 * i));
    }
    // With k0 equal to n the loop does not run and the result is a plain copy of the first input.
    for (uint32_t k = k0; k < n; k++) {
        const uint8_t* p = s[k] + off;
        for (int i = 0; i < 4; i++) {
            a[i] =
                _mm_xor_si128(a[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
        }
    }
}

// Each strip is loaded from every input before any of it is stored, so `d` may be the very same
// address as an input, but must not partly overlap one. `len` must be a multiple of 64, and with
// `stream` set `d` must be 16-byte aligned. Without `fromDest` there must be at least one source,
// because s[0] is read unconditionally.
static inline __attribute__((always_inline)) void XorSse2Strips(uint8_t* d, const uint8_t* const* s,
                                                                uint64_t len, uint32_t n,
                                                                uint32_t fromDest, bool stream)
{
    const uint8_t* first = fromDest ? d : s[0];
    // Without `fromDest`, s[0] already seeds the registers; starting at 0 would XOR it in twice
    // and cancel it out.
    const uint32_t k0 = fromDest ? 0 : 1;
    uint64_t off = 0;
    for (; off + 128 <= len; off += 128) {
        const uint8_t* f = first + off;
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 16));
        __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 32));
        __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 48));
        __m128i a4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 64));
        __m128i a5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 80));
        __m128i a6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 96));
        __m128i a7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 112));
        for (uint32_t k = k0; k < n; k++) {
            const uint8_t* p = s[k] + off;
            a0 = _mm_xor_si128(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            a1 = _mm_xor_si128(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
            a2 = _mm_xor_si128(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
            a3 = _mm_xor_si128(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
            a4 = _mm_xor_si128(a4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64)));
            a5 = _mm_xor_si128(a5, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 80)));
            a6 = _mm_xor_si128(a6, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 96)));
            a7 = _mm_xor_si128(a7, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 112)));
        }
        __m128i* o = reinterpret_cast<__m128i*>(d + off);
        // Both callers pass a literal for `stream`, so once inlined each call keeps one kind of
        // store and no test per strip. Streaming stores are weakly ordered and no fence follows
        // them here.
        if (stream) {
            _mm_stream_si128(o, a0);
            _mm_stream_si128(o + 1, a1);
            _mm_stream_si128(o + 2, a2);
            _mm_stream_si128(o + 3, a3);
            _mm_stream_si128(o + 4, a4);
            _mm_stream_si128(o + 5, a5);
            _mm_stream_si128(o + 6, a6);
            _mm_stream_si128(o + 7, a7);
        } else {
            _mm_storeu_si128(o, a0);
            _mm_storeu_si128(o + 1, a1);
            _mm_storeu_si128(o + 2, a2);
            _mm_storeu_si128(o + 3, a3);
            _mm_storeu_si128(o + 4, a4);
            _mm_storeu_si128(o + 5, a5);
            _mm_storeu_si128(o + 6, a6);
            _mm_storeu_si128(o + 7, a7);
        }
    }
    // For a length of 192 the loop does one strip and stops at off = 128, and this block covers
    // bytes 128 to 191. It uses ordinary stores even when the strips were streamed.
    if (off < len) { // one 64-byte block is left
        __m128i a[4];
        XorSse2Block(first, s, off, k0, n, a);
        __m128i a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        __m128i* o = reinterpret_cast<__m128i*>(d + off);
        _mm_storeu_si128(o, a0);
        _mm_storeu_si128(o + 1, a1);
        _mm_storeu_si128(o + 2, a2);
        _mm_storeu_si128(o + 3, a3);
    }
}

// The baseline kernel leaves fetching to the hardware.
static void XorSse2(uint8_t* d, const uint8_t* const* s, uint32_t bytes, uint32_t n,
                    uint32_t fromDest, uint32_t storeMode, const uint8_t* const* ahead)
{
    (void)ahead;
    // Rounds up to whole blocks: 100 becomes 128, 64 stays 64 and 0 stays 0. All buffers must
    // therefore extend to the rounded length. Widening before the addition keeps a count close to
    // 4 GiB from wrapping to a tiny length.
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    // A streaming store faults on an address that is not 16-byte aligned, so a destination that
    // fails the 64-byte test gets cached stores whatever mode was asked for.
    if (storeMode != KX_XOR_STORE_CACHED && KX_XorIsAligned64(d)) {
        XorSse2Strips(d, s, len, n, fromDest, true);
    } else {
        XorSse2Strips(d, s, len, n, fromDest, false);
    }
}

// Runs one XOR per row of a pointer matrix, choosing the store kind afresh for each row's
// destination. Unlike in XorSse2, the byte counts are not rounded here, so each must already be a
// multiple of 64.
static void XorRowsSse2(const KX_XOR_ROWS* rows, uint32_t fromDest, uint32_t storeMode,
                        uint32_t fetch)
{
    (void)fetch;
    const uint32_t lists = rows->Lists;
    const uint32_t count = rows->Rows;
    for (uint32_t r = 0; r < count; r++) {
        // Rows lie back to back, destination first. With 4 lists, row 2 starts at Address[8], and
        // its three sources are Address[9] to Address[11].
        uint8_t* const* row = rows->Address + r * lists;
        uint8_t* d = row[0];
        if (storeMode != KX_XOR_STORE_CACHED && KX_XorIsAligned64(d)) {
            XorSse2Strips(d, row + 1, rows->Bytes[r], lists - 1, fromDest, true);
        } else {
            XorSse2Strips(d, row + 1, rows->Bytes[r], lists - 1, fromDest, false);
        }
    }
}

// Returns 0 when the inputs XOR to zero over the whole rounded length, and 1 at the first block
// that does not. `d` is one of the inputs only with `fromDest`, but is zeroed in both cases. After
// a 1, the blocks before the failing one are already zero, while that block and those after it are
// untouched.
static uint32_t CheckSse2(uint8_t* d, const uint8_t* const* s, uint32_t bytes, uint32_t n,
                          uint32_t fromDest)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    const uint8_t* first = fromDest ? d : s[0];
    const uint32_t k0 = fromDest ? 0 : 1;
    const __m128i zero = _mm_setzero_si128();
    for (uint64_t off = 0; off < len; off += 64) {
        __m128i a[4];
        XorSse2Block(first, s, off, k0, n, a);
        __m128i a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        // The OR keeps any bit set in any of the four registers, so one comparison decides for all
        // 64 bytes.
        const __m128i any = _mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3));
        // Each zero byte of `any` yields a 1 bit in the mask, so only sixteen zero bytes give
        // 0xFFFF. A nonzero byte 3 alone would give 0xFFF7.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF) {
            return 1;
        }
        // The block's XOR is known to be zero here, so writing zeros stores that result.
        __m128i* o = reinterpret_cast<__m128i*>(d + off);
        _mm_storeu_si128(o, zero);
        _mm_storeu_si128(o + 1, zero);
        _mm_storeu_si128(o + 2, zero);
        _mm_storeu_si128(o + 3, zero);
    }
    return 0;
}

// Always streams, with no cached fallback, so `d` must be 16-byte aligned; `s` may have any
// alignment. The length is rounded up to 64 bytes, so both buffers must reach that far.
static void StreamCopySse2(uint8_t* d, const uint8_t* s, uint32_t bytes)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    for (uint64_t off = 0; off < len; off += 64) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + off));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + off + 16));
        const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + off + 32));
        const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + off + 48));
        __m128i* o = reinterpret_cast<__m128i*>(d + off);
        _mm_stream_si128(o, a0);
        _mm_stream_si128(o + 1, a1);
        _mm_stream_si128(o + 2, a2);
        _mm_stream_si128(o + 3, a3);
    }
}

// The initialiser is positional, so its entries must follow the member order of KX_XOR_KERNEL_SET.
// The kernels are static, and this table is what exposes them outside the file.
const KX_XOR_KERNEL_SET KX_XorKernelSse2 = {KX_XOR_KERNEL_SSE2, "sse2",    XorSse2,
                                            XorRowsSse2,        CheckSse2, StreamCopySse2};
