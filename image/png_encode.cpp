// PNG encoding: the color type analysis, unpremultiplied 8-bit rows, the cheapest of the five filters
// per row, and one fixed-code deflate block, laid out as signature, IHDR, one IDAT and IEND.
#include <cstdlib>
#include <cstring>

#include "image/checksums.h"
#include "image/codec_memory.h"
#include "image/deflate.h"
#include "image/png.h"
#include "image/png_internal.h"

namespace zel {

// ---- Color type -----------------------------------------------------------------------------------
PngColorType png_choose_color_type(const uint32_t* pixels, uint32_t width, uint32_t height, size_t stride) {
  // Both flags only ever go from true to false, so the scan stops at the first row after which
  // neither holds; a fully opaque or fully gray image is read to the end.
  bool opaque = true, gray = true;
  for (uint32_t y = 0; y < height && (opaque || gray); y++) {
    const uint32_t* row = pixels + y * stride;
    // ANDing the pixels keeps the top byte at 0xFF only while each alpha in the row is 255: alphas
    // 0xFF and 0x80 leave 0x80. Gathering per row keeps branches out of the inner loop.
    uint32_t alpha_and = 0xFFFFFFFFu, gray_or = 0;
    for (uint32_t x = 0; x < width; x++) {
      uint32_t p = row[x];
      alpha_and &= p;
      // Zero when red, green and blue are equal.
      gray_or |= ((p >> 16) ^ (p >> 8)) & 0xFF;
      gray_or |= ((p >> 8) ^ p) & 0xFF;
    }
    opaque = opaque && (alpha_and >> 24) == 0xFF;
    gray = gray && gray_or == 0;
  }
  if (opaque) return gray ? PngColorType{0, 1} : PngColorType{2, 3};
  // Grayness was tested on the premultiplied channels. That is enough here too, because equal
  // channels under the same alpha stay equal once unpremultiplied.
  return gray ? PngColorType{4, 2} : PngColorType{6, 4};
}

// ---- Rows -------------------------------------------------------------------------------------------
namespace {

// The channels of a pixel with its colors taken back out of premultiplication; alpha 0 and 255 keep
// them as they are.
struct Channels {
  uint8_t r, g, b, a;
};

inline Channels unpremultiplied(uint32_t p) {
  uint32_t a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  if (a != 0 && a != 255) {
    r = unpremultiply(r, a);
    g = unpremultiply(g, a);
    b = unpremultiply(b, a);
  }
  return {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b), static_cast<uint8_t>(a)};
}

}  // namespace

// Writes width x type.channels bytes to out. The type must suit the pixels, as
// png_choose_color_type ensures: types 0 and 2 drop alpha and skip unpremultiplying, and types 0
// and 4 keep red alone for all three colors.
void png_raw_row(const uint32_t* pixels, uint32_t width, PngColorType type, uint8_t* out) {
  switch (type.color_type) {
    case 0:  // opaque: the red channel as it is
      for (uint32_t x = 0; x < width; x++) out[x] = static_cast<uint8_t>(pixels[x] >> 16);
      break;
    case 2:  // opaque
      for (uint32_t x = 0; x < width; x++, out += 3) {
        uint32_t p = pixels[x];
        out[0] = static_cast<uint8_t>(p >> 16), out[1] = static_cast<uint8_t>(p >> 8), out[2] = static_cast<uint8_t>(p);
      }
      break;
    case 4:
      for (uint32_t x = 0; x < width; x++, out += 2) {
        Channels c = unpremultiplied(pixels[x]);
        out[0] = c.r, out[1] = c.a;
      }
      break;
    default:
      for (uint32_t x = 0; x < width; x++, out += 4) {
        Channels c = unpremultiplied(pixels[x]);
        out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = c.a;
      }
      break;
  }
}

namespace {

// Distance from zero with the byte read as signed, so small differences in either direction cost
// little: 0xFF costs 1 and 0x80 costs 128. The negation is done in int, where 128 fits.
inline uint32_t magnitude(uint8_t byte) {
  int v = static_cast<int8_t>(byte);
  return static_cast<uint32_t>(v < 0 ? -v : v);
}

// Filters 1..4 of row[0, size) into out; returns the cost. For the first pixel's bytes the left and
// upper-left bytes are zero.
uint32_t filter_sub(const uint8_t* row, const uint8_t*, size_t size, unsigned bpp, uint8_t* out) {
  uint32_t cost = 0;
  for (size_t i = 0; i < size; i++) {
    // The difference wraps modulo 256, which a decoder undoes by adding modulo 256: 3 - 250 is
    // stored as 9. Stepping back bpp bytes compares the same channel of the pixel to the left.
    uint8_t v = static_cast<uint8_t>(row[i] - (i >= bpp ? row[i - bpp] : 0));
    out[i] = v;
    cost += magnitude(v);
  }
  return cost;
}

// The bpp parameter is unnamed because only the byte above matters; it stays in the signature so
// that the function fits FilterFunction.
uint32_t filter_up(const uint8_t* row, const uint8_t* prev, size_t size, unsigned, uint8_t* out) {
  uint32_t cost = 0;
  for (size_t i = 0; i < size; i++) {
    uint8_t v = static_cast<uint8_t>(row[i] - prev[i]);
    out[i] = v;
    cost += magnitude(v);
  }
  return cost;
}

uint32_t filter_average(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out) {
  uint32_t cost = 0;
  for (size_t i = 0; i < size; i++) {
    uint32_t left = i >= bpp ? row[i - bpp] : 0;
    // The sum is taken in 32 bits so that its carry survives the halving, which rounds down: 200
    // and 101 give 301, then 150.
    uint8_t v = static_cast<uint8_t>(row[i] - ((left + prev[i]) >> 1));
    out[i] = v;
    cost += magnitude(v);
  }
  return cost;
}

uint32_t filter_paeth(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out) {
  uint32_t cost = 0;
  for (size_t i = 0; i < size; i++) {
    // In the first pixel both left neighbours are 0, and the Paeth predictor then gives the byte
    // above.
    uint8_t left = i >= bpp ? row[i - bpp] : 0, upper_left = i >= bpp ? prev[i - bpp] : 0;
    uint8_t v = static_cast<uint8_t>(row[i] - paeth(left, prev[i], upper_left));
    out[i] = v;
    cost += magnitude(v);
  }
  return cost;
}

using FilterFunction = uint32_t (*)(const uint8_t*, const uint8_t*, size_t, unsigned, uint8_t*);
// Entry f - 1 must be PNG filter number f, since the index chosen from the costs is written to the
// file as the row's filter number.
constexpr FilterFunction FILTERS[4] = {filter_sub, filter_up, filter_average, filter_paeth};

// Writes the cheapest candidate (`row` itself for filter 0, else scratch[(f - 1) * size]) to out.
uint8_t choose_filter(const uint64_t costs[5], const uint8_t* row, size_t size, uint8_t* out, const uint8_t* scratch) {
  // The strict comparison lets the lowest number win a tie: costs 10, 10, 8, 8, 9 choose filter 2.
  // Both forms of the row filter end here, so they break ties alike.
  uint8_t best = 0;
  for (uint8_t f = 1; f <= 4; f++)
    if (costs[f] < costs[best]) best = f;
  memcpy(out, best == 0 ? row : scratch + (best - 1) * size, size);
  return best;
}

#if defined(__SSE2__)
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

}  // namespace

// Needs 4 x size bytes of scratch, one block per candidate. Unlike the SSE2 form, it reads nothing
// before row or prev.
uint8_t png_filter_row_scalar(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out,
                              uint8_t* scratch) {
  uint64_t costs[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < size; i++) costs[0] += magnitude(row[i]);
  for (uint8_t f = 1; f <= 4; f++) costs[f] = FILTERS[f - 1](row, prev, size, bpp, scratch + (f - 1) * size);
  return choose_filter(costs, row, size, out, scratch);
}

// Gives the same filter number and bytes as png_filter_row_scalar, but the SSE2 path needs at
// least bpp readable zero bytes before both row and prev.
uint8_t png_filter_row(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out,
                       uint8_t* scratch) {
#if defined(__SSE2__)
  // Sixteen bytes at a time; the left neighbours of the first pixel are the zero bytes before the rows.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  // Each entry holds two 64-bit totals, one for each half of the 16-byte blocks, because
  // _mm_sad_epu8 sums eight bytes into each half.
  __m128i sums[5] = {zero, zero, zero, zero, zero};
  uint8_t* candidates[4] = {scratch, scratch + size, scratch + 2 * size, scratch + 3 * size};
  const uint8_t *row_left = row - bpp, *prev_left = prev - bpp;  // byte i's left neighbours
  size_t i = 0;
  // Only whole blocks run here. The candidates lie back to back in scratch, so a store past size
  // would spill into the next one. Rows under 16 bytes go entirely to the loop below.
  for (; i + 16 <= size; i += 16) {
    __m128i x = load16(row + i), left = load16(row_left + i);
    __m128i up = load16(prev + i), upper_left = load16(prev_left + i);
    // _mm_avg_epu8 rounds up while the PNG average rounds down, so 1 is taken off when the sum is
    // odd: 3 and 4 average to 4, corrected to 3.
    __m128i average = _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
    // The prediction is worked out in 16-bit lanes because its differences do not fit in a byte.
    // The result is one of the three neighbours, so packing back to bytes never saturates.
    __m128i predicted = _mm_packus_epi16(
        paeth_epi16(_mm_unpacklo_epi8(left, zero), _mm_unpacklo_epi8(up, zero), _mm_unpacklo_epi8(upper_left, zero)),
        paeth_epi16(_mm_unpackhi_epi8(left, zero), _mm_unpackhi_epi8(up, zero), _mm_unpackhi_epi8(upper_left, zero)));
    __m128i v[5] = {x, _mm_sub_epi8(x, left), _mm_sub_epi8(x, up), _mm_sub_epi8(x, average),
                    _mm_sub_epi8(x, predicted)};
    for (int f = 0; f < 5; f++) {
      // A byte's magnitude as a signed byte is the smaller of it and its negation, taken unsigned.
      sums[f] = _mm_add_epi64(sums[f], _mm_sad_epu8(_mm_min_epu8(v[f], _mm_sub_epi8(zero, v[f])), zero));
      // Filter 0 needs no stored candidate, since choose_filter copies it straight from row.
      if (f > 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(candidates[f - 1] + i), v[f]);
    }
  }
  uint64_t costs[5];
  for (int f = 0; f < 5; f++) {
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums[f]);
    costs[f] = lanes[0] + lanes[1];
  }
  // The remaining bytes, at most 15, add to the same costs and candidates. Their formulas must
  // match the vector ones, or the choice would differ from the scalar form.
  for (; i < size; i++) {
    uint8_t x = row[i], left = row_left[i], up = prev[i], upper_left = prev_left[i];
    uint8_t v[5] = {x, static_cast<uint8_t>(x - left), static_cast<uint8_t>(x - up),
                    static_cast<uint8_t>(x - ((left + up) >> 1)),
                    static_cast<uint8_t>(x - paeth(left, up, upper_left))};
    for (int f = 0; f < 5; f++) {
      costs[f] += magnitude(v[f]);
      if (f > 0) candidates[f - 1][i] = v[f];
    }
  }
  return choose_filter(costs, row, size, out, scratch);
#else
  return png_filter_row_scalar(row, prev, size, bpp, out, scratch);
#endif
}

namespace {

// ---- File layout ------------------------------------------------------------------------------------
constexpr uint8_t SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t ZLIB_HEADER[2] = {0x78, 0x5E};
constexpr size_t INITIAL_OUTPUT = 4096;
// Must be at least the largest bytes-per-pixel, 4 for RGBA, because png_filter_row reads that far
// before each row.
constexpr size_t PAD = 16;

// PNG stores integers with the most significant byte first; the shifts give that order on any
// host.
void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

bool append_be32(ByteBuffer* b, uint32_t v) {
  uint8_t bytes[4];
  store_be32(bytes, v);
  return byte_buffer_append(b, bytes, 4);
}

// Appends the CRC-32 of the chunk type and data that start at `chunk_type` (an offset in the buffer).
bool append_chunk_crc(ByteBuffer* b, size_t chunk_type) {
  // Covers everything up to the current end of the buffer, so it must be called once the chunk's
  // data is complete and before anything else is appended. The length field before the type is
  // left out.
  return append_be32(b, crc32_update(0, b->data + chunk_type, b->size - chunk_type));
}

// The filtered image: each row's filter number and bytes; null without memory.
uint8_t* filter_image(const uint32_t* pixels, uint32_t width, uint32_t height, size_t stride, PngColorType type,
                      size_t* size) {
  // A line is the row plus its filter number: 10 RGB pixels take 30 bytes, so 31 per line.
  size_t row_bytes = size_t{width} * type.channels, line = row_bytes + 1;
  uint8_t* filtered = static_cast<uint8_t*>(codec_malloc(line * height));
  // The previous and the current row, each after PAD zero bytes (the first pixel's missing left
  // neighbours), then the four candidates.
  uint8_t* rows = static_cast<uint8_t*>(codec_calloc(1, 2 * (PAD + row_bytes) + 4 * row_bytes));
  if (!filtered || !rows) {
    free(filtered);
    free(rows);
    return nullptr;
  }
  // With 30-byte rows, prev starts at 16, current at 62 and the candidates at 92, 212 bytes in
  // all. The zeroed allocation also makes prev the all-zero row that PNG assumes above the first.
  uint8_t *prev = rows + PAD, *current = rows + 2 * PAD + row_bytes;
  for (uint32_t y = 0; y < height; y++) {
    png_raw_row(pixels + y * stride, width, type, current);
    uint8_t* out = filtered + y * line;
    out[0] = png_filter_row(current, prev, row_bytes, type.channels, out + 1, rows + 2 * (PAD + row_bytes));
    // Filters predict from raw bytes, so the unfiltered row is what carries over. Swapping
    // pointers avoids a copy, and the pads are never written, so both rows keep their zero left
    // neighbours.
    uint8_t* t = prev;
    prev = current;
    current = t;
  }
  free(rows);
  *size = line * height;
  return filtered;
}

bool write_file(ByteBuffer* b, uint32_t width, uint32_t height, PngColorType type, const uint8_t* filtered,
                size_t filtered_size) {
  uint8_t header[8 + 8 + 13];
  memcpy(header, SIGNATURE, 8);
  store_be32(header + 8, 13);
  memcpy(header + 12, "IHDR", 4);
  store_be32(header + 16, width);
  store_be32(header + 20, height);
  header[24] = 8;
  header[25] = type.color_type;
  header[26] = header[27] = header[28] = 0;
  // The type sits at offset 12, after the 8 signature bytes and the 4 length bytes, so the CRC
  // covers the type and the 13 data bytes.
  if (!byte_buffer_append(b, header, sizeof header) || !append_chunk_crc(b, 12)) return false;
  // Remembers where the IDAT length goes; it is written as zeros first because the compressed size
  // is not yet known. An offset stays valid even if the buffer moves while growing.
  size_t idat_length = b->size;
  if (!byte_buffer_append(b, "\0\0\0\0IDAT", 8) || !byte_buffer_append(b, ZLIB_HEADER, 2) ||
      !deflate_fixed(filtered, filtered_size, b) || !append_be32(b, adler32_update(1, filtered, filtered_size)))
    return false;
  // Leaves out the 8 bytes of length and type: a 100-byte deflate block gives 2 + 100 + 4 = 106.
  // This must come before the CRC is appended, or its 4 bytes would be counted.
  store_be32(b->data + idat_length, static_cast<uint32_t>(b->size - idat_length - 8));
  // The && order matters: b->size - 4 is read only after the IEND bytes are in, so it points at
  // that chunk's type.
  return append_chunk_crc(b, idat_length + 4) && byte_buffer_append(b, "\0\0\0\0IEND", 8) &&
         append_chunk_crc(b, b->size - 4);
}

}  // namespace

uint8_t* png_encode(const uint32_t* pixels, int32_t width, int32_t height, int32_t stride, size_t* size) {
  // Null also answers an empty image or a stride shorter than a row. Past this check the casts to
  // unsigned keep the values.
  if (width < 1 || height < 1 || stride < width) return nullptr;
  uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  PngColorType type = png_choose_color_type(pixels, w, h, static_cast<size_t>(stride));
  size_t filtered_size;
  uint8_t* filtered = filter_image(pixels, w, h, static_cast<size_t>(stride), type, &filtered_size);
  if (!filtered) return nullptr;
  ByteBuffer b;
  bool ok =
      byte_buffer_init(&b, INITIAL_OUTPUT, PNG_MAX_FILE_SIZE) && write_file(&b, w, h, type, filtered, filtered_size);
  // The filtered rows are no longer needed whether or not the file was written, so they are freed
  // before the result is checked.
  free(filtered);
  if (!ok) {
    free(b.data);
    return nullptr;
  }
  *size = b.size;
  return b.data;
}

}  // namespace zel
