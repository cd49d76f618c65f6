/*
 * Finds the palette entries of sixteen or thirty-two pixels a step with SSE4.1 or AVX2
 * instructions. A step loads whole groups of 48 bytes, sorts them into one register a component,
 * widens those to 16 bits to compute the levels, packs the levels into one byte a pixel and looks
 * that byte up in the table. The 256-bit functions mirror the 128-bit ones, with a group in each
 * lane. Pixels left over pass from the AVX2 loop to the SSE4.1 loop and from there to the scalar
 * matcher.
 */
#include "levels_kernels_x86.h"

#include <immintrin.h>

namespace ombrett {
namespace {

constexpr std::size_t PIXEL_SIZE = 3;
constexpr std::size_t GROUP_PIXELS = 16;  // a 16-byte lane's pixels: 48 bytes in three registers

// The shuffle that takes component `component` of sixteen pixels out of the
// 16-byte register `source` (0 to 2) of their 48 bytes, each to its pixel's
// place; 0x80 where the byte lies in another register.
struct SplitMasks {
  // The aligned loads of the masks need each row to start on a 16-byte boundary, which this
  // alignment and the row length of 16 give together.
  alignas(16) std::uint8_t bytes[3][3][16];
};

constexpr SplitMasks makeSplitMasks() {
  SplitMasks masks{};
  for (std::size_t component = 0; component < 3; ++component) {
    for (std::size_t source = 0; source < 3; ++source) {
      for (std::size_t pixel = 0; pixel < GROUP_PIXELS; ++pixel) {
        const std::size_t at = PIXEL_SIZE * pixel + component;
        // Component 1 of pixel 5 is byte 3 * 5 + 1 = 16 of the group, so its mask is 0 for source
        // 1 and 0x80 for sources 0 and 2.
        masks.bytes[component][source][pixel] = at / 16 == source ? static_cast<std::uint8_t>(at % 16) : 0x80;
      }
    }
  }
  return masks;
}

constexpr SplitMasks SPLIT = makeSplitMasks();

// ---- 128 bits: sixteen pixels a step -------------------------------------

__attribute__((target("sse4.1"))) __m128i component128(const __m128i (&in)[3], std::size_t component) {
  const auto* masks = SPLIT.bytes[component];
  const __m128i first = _mm_shuffle_epi8(in[0], _mm_load_si128(reinterpret_cast<const __m128i*>(masks[0])));
  const __m128i second = _mm_shuffle_epi8(in[1], _mm_load_si128(reinterpret_cast<const __m128i*>(masks[1])));
  const __m128i third = _mm_shuffle_epi8(in[2], _mm_load_si128(reinterpret_cast<const __m128i*>(masks[2])));
  // A mask byte of 0x80 makes the shuffle write zero, and each place is filled from exactly one
  // register, so the OR merges the three without mixing.
  return _mm_or_si128(_mm_or_si128(first, second), third);
}

// Packed levels of eight pixels whose components stand widened to 16 bits.
__attribute__((target("sse4.1"))) __m128i colours128(__m128i first, __m128i second, __m128i third) {
  const __m128i outer = _mm_set1_epi16(static_cast<short>(OUTER_LEVEL_FACTOR));
  const __m128i middle = _mm_set1_epi16(static_cast<short>(MIDDLE_LEVEL_FACTOR));
  // Multiplying high keeps the upper 16 bits of the product, the same as the >> 16 of outerLevel
  // and middleLevel. The levels reach at most 7, 3 and 7, so once shifted they fill bits 5 to 7, 3
  // to 4 and 0 to 2, and OR adds them.
  const __m128i a = _mm_slli_epi16(_mm_mulhi_epu16(first, outer), 5);
  const __m128i b = _mm_slli_epi16(_mm_mulhi_epu16(second, middle), 3);
  return _mm_or_si128(_mm_or_si128(a, b), _mm_mulhi_epu16(third, outer));
}

// Each colour's entry: the sixteen slices of the table looked up by the
// colour's low four bits, and the one of its high four bits chosen by a
// tree of blends, each on one of those bits moved to the top of its byte.
// Four slices at a time, so that few values are alive at once.
__attribute__((target("sse4.1"))) __m128i pick128(const std::uint8_t* slice, __m128i low) {
  // `low` must hold 0 to 15 in each byte: a byte with its top bit set would give zero instead of
  // an entry.
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slice)), low);
}

__attribute__((target("sse4.1"))) __m128i quarter128(const std::uint8_t* slices, __m128i low, __m128i bit0,
                                                     __m128i bit1) {
  // The blend takes its second operand where the control byte's top bit is set, so bit0 chooses
  // within a pair of slices and bit1 between the pairs.
  const __m128i even = _mm_blendv_epi8(pick128(slices, low), pick128(slices + 16, low), bit0);
  const __m128i odd = _mm_blendv_epi8(pick128(slices + 32, low), pick128(slices + 48, low), bit0);
  return _mm_blendv_epi8(even, odd, bit1);
}

__attribute__((target("sse4.1"))) __m128i lookUp128(const EntryTable& entries, __m128i colours) {
  const __m128i low = _mm_and_si128(colours, _mm_set1_epi8(0x0f));
  // These shifts work on 16-bit words, so bits of the lower byte spill into the upper one. They
  // reach its lowest three bits at most, and the blends read just the top bit of a byte, so the
  // choice is undisturbed.
  const __m128i bit0 = _mm_slli_epi16(colours, 3);
  const __m128i bit1 = _mm_slli_epi16(colours, 2);
  const __m128i bit2 = _mm_slli_epi16(colours, 1);
  const std::uint8_t* table = entries.data();
  const __m128i first =
      _mm_blendv_epi8(quarter128(table, low, bit0, bit1), quarter128(table + 64, low, bit0, bit1), bit2);
  const __m128i second =
      _mm_blendv_epi8(quarter128(table + 128, low, bit0, bit1), quarter128(table + 192, low, bit0, bit1), bit2);
  // Bit 7 already stands at the top, so the colours are the control unshifted. Colour 181 is 0xb5:
  // low is 5, and the high bits 1011 choose the upper half (128) and the fourth slice of its first
  // quarter (48), so table[128 + 48 + 5] is read.
  return _mm_blendv_epi8(first, second, colours);
}

__attribute__((target("sse4.1"))) std::uint8_t* matchSse41(const EntryTable& entries, const std::uint8_t* pixels,
                                                           std::size_t count, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const std::size_t groups = count / GROUP_PIXELS;
  // A group reads exactly 48 bytes and writes 16, so the loop stays within `count` pixels.
  for (std::size_t group = 0; group < groups; ++group, pixels += PIXEL_SIZE * GROUP_PIXELS, out += GROUP_PIXELS) {
    const auto* at = reinterpret_cast<const __m128i*>(pixels);
    const __m128i in[3] = {_mm_loadu_si128(at), _mm_loadu_si128(at + 1), _mm_loadu_si128(at + 2)};
    const __m128i first = component128(in, 0);
    const __m128i second = component128(in, 1);
    const __m128i third = component128(in, 2);
    const __m128i low =
        colours128(_mm_unpacklo_epi8(first, zero), _mm_unpacklo_epi8(second, zero), _mm_unpacklo_epi8(third, zero));
    const __m128i high =
        colours128(_mm_unpackhi_epi8(first, zero), _mm_unpackhi_epi8(second, zero), _mm_unpackhi_epi8(third, zero));
    // The colours are at most 255, so packing with saturation leaves them unchanged, and low
    // before high restores the pixel order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lookUp128(entries, _mm_packus_epi16(low, high)));
  }
  return matchOneEntryEachScalar(entries, pixels, count % GROUP_PIXELS, out);
}

// ---- 256 bits: two groups of sixteen pixels, one a lane ------------------

__attribute__((target("avx2"))) __m256i bothLanes(const std::uint8_t* low, const std::uint8_t* high) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
}

__attribute__((target("avx2"))) __m256i component256(const __m256i (&in)[3], std::size_t component) {
  const auto* masks = SPLIT.bytes[component];
  __m256i result = _mm256_setzero_si256();
  for (std::size_t source = 0; source < 3; ++source) {
    // The 256-bit shuffle indexes within each lane, so the mask is repeated in both and picks the
    // same places from each group.
    const __m256i mask = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(masks[source])));
    result = _mm256_or_si256(result, _mm256_shuffle_epi8(in[source], mask));
  }
  return result;
}

__attribute__((target("avx2"))) __m256i colours256(__m256i first, __m256i second, __m256i third) {
  const __m256i outer = _mm256_set1_epi16(static_cast<short>(OUTER_LEVEL_FACTOR));
  const __m256i middle = _mm256_set1_epi16(static_cast<short>(MIDDLE_LEVEL_FACTOR));
  const __m256i a = _mm256_slli_epi16(_mm256_mulhi_epu16(first, outer), 5);
  const __m256i b = _mm256_slli_epi16(_mm256_mulhi_epu16(second, middle), 3);
  return _mm256_or_si256(_mm256_or_si256(a, b), _mm256_mulhi_epu16(third, outer));
}

__attribute__((target("avx2"))) __m256i pick256(const std::uint8_t* slice, __m256i low) {
  const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slice));
  // A shuffle cannot reach across lanes, so both get a copy of the slice.
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(table), low);
}

__attribute__((target("avx2"))) __m256i quarter256(const std::uint8_t* slices, __m256i low, __m256i bit0,
                                                   __m256i bit1) {
  const __m256i even = _mm256_blendv_epi8(pick256(slices, low), pick256(slices + 16, low), bit0);
  const __m256i odd = _mm256_blendv_epi8(pick256(slices + 32, low), pick256(slices + 48, low), bit0);
  return _mm256_blendv_epi8(even, odd, bit1);
}

__attribute__((target("avx2"))) __m256i lookUp256(const EntryTable& entries, __m256i colours) {
  const __m256i low = _mm256_and_si256(colours, _mm256_set1_epi8(0x0f));
  const __m256i bit0 = _mm256_slli_epi16(colours, 3);
  const __m256i bit1 = _mm256_slli_epi16(colours, 2);
  const __m256i bit2 = _mm256_slli_epi16(colours, 1);
  const std::uint8_t* table = entries.data();
  const __m256i first =
      _mm256_blendv_epi8(quarter256(table, low, bit0, bit1), quarter256(table + 64, low, bit0, bit1), bit2);
  const __m256i second =
      _mm256_blendv_epi8(quarter256(table + 128, low, bit0, bit1), quarter256(table + 192, low, bit0, bit1), bit2);
  return _mm256_blendv_epi8(first, second, colours);
}

__attribute__((target("avx2"))) std::uint8_t* matchAvx2(const EntryTable& entries, const std::uint8_t* pixels,
                                                        std::size_t count, std::uint8_t* out) {
  constexpr std::size_t STEP = 2 * GROUP_PIXELS;
  constexpr std::size_t LANE = PIXEL_SIZE * GROUP_PIXELS;  // the second group's bytes start here
  const __m256i zero = _mm256_setzero_si256();
  const std::size_t steps = count / STEP;
  for (std::size_t step = 0; step < steps; ++step, pixels += PIXEL_SIZE * STEP, out += STEP) {
    // Each register pairs the same 16 bytes of both groups, such as bytes 0 to 15 and 48 to 63 of
    // the 96. A plain 32-byte load would put bytes 16 to 31 in the upper lane, where the masks do
    // not fit.
    const __m256i in[3] = {bothLanes(pixels, pixels + LANE), bothLanes(pixels + 16, pixels + LANE + 16),
                           bothLanes(pixels + 32, pixels + LANE + 32)};
    const __m256i first = component256(in, 0);
    const __m256i second = component256(in, 1);
    const __m256i third = component256(in, 2);
    // Unpacking and packing work within each lane, so each group keeps its order.
    const __m256i low = colours256(_mm256_unpacklo_epi8(first, zero), _mm256_unpacklo_epi8(second, zero),
                                   _mm256_unpacklo_epi8(third, zero));
    const __m256i high = colours256(_mm256_unpackhi_epi8(first, zero), _mm256_unpackhi_epi8(second, zero),
                                    _mm256_unpackhi_epi8(third, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lookUp256(entries, _mm256_packus_epi16(low, high)));
  }
  // Of 55 pixels, one step here takes 32, one SSE4.1 group takes 16 and the scalar loop the last
  // 7.
  return matchSse41(entries, pixels, count % STEP, out);
}

}  // namespace

std::uint8_t* matchOneEntryEachX86(const EntryTable& entries, const std::uint8_t* pixels, std::size_t count,
                                   std::uint8_t* out, VectorKind kind) {
  // Any kind but AVX2 runs the SSE4.1 code, so SCALAR must be sorted out before the call.
  return kind == VectorKind::AVX2 ? matchAvx2(entries, pixels, count, out) : matchSse41(entries, pixels, count, out);
}

}  // namespace ombrett
