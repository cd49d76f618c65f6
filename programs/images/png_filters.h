// Undoing the filters that a PNG encoder puts before each row of its image
// data (none, sub, up, average, Paeth), in place. Each filter predicts a
// byte from the one a pixel to its left, the one above and the one above
// that: the left and upper-left neighbours make every row a chain of
// dependent pixels, so the vector code works on one pixel's bytes at a time
// rather than on many pixels. The scalar code is the reference; the vector
// code, for pixels of 3 and 4 bytes, is built for x86-64 only and chosen
// once where the processor runs SSE4.1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrett {

enum class FilterCode { SCALAR, SSE41 };

// The fastest kind this processor runs.
FilterCode bestFilterCode();
// True where this processor runs `code`.
bool runsFilterCode(FilterCode code);

// The bytes a row's buffer holds past its end, so that the vector code may
// load whole words there (what they hold is read, never kept).
constexpr std::size_t FILTER_SLACK = 16;

// Undoes `filter` on the `bytes` bytes of `row`, given the row above as
// unfiltered (`prior`, zeros above the first row) and the bytes a pixel
// takes (1 below 8 bits). Both buffers have FILTER_SLACK bytes past their
// end. False for a filter that does not exist.
bool unfilterRow(FilterCode code, std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t bytes,
                 std::size_t pixelBytes);

}  // namespace ombrett
