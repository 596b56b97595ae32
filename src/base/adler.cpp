// SPDX-License-Identifier: MIT
#include "base/adler.h"

#include <algorithm>
#include <immintrin.h>
#include <zlib.h>

namespace {

// Adler-32 on AVX2, 32 bytes a step: the plain sum with the byte sums of the
// vector (sad), the weighted sum with each byte times its distance from the
// step's end (maddubs), and every earlier step's plain sum 32 times more; the
// sums are taken modulo 65521 before they can overflow.
[[gnu::target("avx2")]] uint32_t adler32_wide(uint32_t adler, const uint8_t *p, size_t n)
{
    constexpr uint32_t base = 65521;
    constexpr size_t most_steps = 5552 / 32;
    uint64_t s1 = adler & 0xffff, s2 = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (n >= 32) {
        const size_t steps = std::min(n / 32, most_steps);
        n -= steps * 32;
        s2 += s1 * 32 * steps;
        __m256i plain = zero, earlier = zero, weighted = zero;
        for (size_t k = 0; k < steps; ++k, p += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            earlier = _mm256_add_epi64(earlier, plain);
            plain = _mm256_add_epi64(plain, _mm256_sad_epu8(bytes, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        alignas(32) uint64_t plains[4], earliers[4];
        alignas(32) uint32_t weighteds[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(plains), plain);
        _mm256_store_si256(reinterpret_cast<__m256i *>(earliers), earlier);
        _mm256_store_si256(reinterpret_cast<__m256i *>(weighteds), weighted);
        for (int i = 0; i < 4; ++i) {
            s1 += plains[i];
            s2 += 32 * earliers[i];
        }
        for (int i = 0; i < 8; ++i)
            s2 += weighteds[i];
        s1 %= base;
        s2 %= base;
    }
    for (; n > 0; --n) {
        s1 += *p++;
        s2 += s1;
    }
    return static_cast<uint32_t>((s2 % base) << 16 | (s1 % base));
}

}  // namespace

uint32_t adler32_update(uint32_t adler, const uint8_t *bytes, size_t length)
{
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide)
        return adler32_wide(adler, bytes, length);
    return static_cast<uint32_t>(adler32_z(adler, bytes, length));
}
