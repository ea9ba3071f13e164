// Test helpers around libpng and zlib, which serve only as oracles: reading a PNG's raw samples with
// libpng and turning them into premultiplied ARGB by the rules the decoder follows, writing PNGs with
// libpng, compressing with zlib, and reading test files.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zel::oracle {

using Bytes = std::vector<uint8_t>;

inline Bytes read_file(const std::string& path) {
  Bytes bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
  }
  return bytes;
}

// What libpng reads from a file, without any of its transformations.
struct RawImage {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int depth = 0, color_type = 0, interlace = 0;
  std::vector<Bytes> rows;
  std::vector<uint32_t> palette;  // 0xRRGGBB
};

struct MemoryReader {
  const uint8_t* data;
  size_t size, pos;
};

inline void read_from_memory(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (n > r->size - r->pos) png_error(png, "read past the end");
  memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

inline void ignore_warning(png_structp, png_const_charp) {}

// libpng keeps nothing with destructors between setjmp and longjmp here: the rows live in `image`,
// which the caller owns, and are only resized before reading starts.
inline bool read_raw_rows(png_structp png, png_infop info, RawImage* image) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int depth, color_type, interlace;
  png_uint_32 width, height;
  png_get_IHDR(png, info, &width, &height, &depth, &color_type, &interlace, nullptr, nullptr);
  image->width = width, image->height = height, image->depth = depth;
  image->color_type = color_type, image->interlace = interlace;
  png_colorp palette;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) == PNG_INFO_PLTE)
    for (int i = 0; i < entries; i++)
      image->palette.push_back(static_cast<uint32_t>(palette[i].red) << 16 | palette[i].green << 8 | palette[i].blue);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  image->rows.assign(height, Bytes(png_get_rowbytes(png, info)));
  for (int pass = 0; pass < passes; pass++)
    for (auto& row : image->rows) png_read_row(png, row.data(), nullptr);
  png_read_end(png, nullptr);
  return true;
}

inline RawImage libpng_read(const Bytes& file) {
  RawImage image;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{file.data(), file.size(), 0};
  png_set_read_fn(png, &reader, read_from_memory);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  image.ok = read_raw_rows(png, info, &image);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

inline uint32_t premultiply(uint32_t x, uint32_t a) { return (x * a * 257 + 255) >> 16; }

// Sample `index` of a row of `depth`-bit samples; 16-bit samples give their high byte.
inline uint32_t sample(const Bytes& row, int depth, size_t index) {
  if (depth == 16) return row[2 * index];
  if (depth == 8) return row[index];
  size_t bit = index * depth;
  return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// The premultiplied ARGB pixels the decoder should give for what libpng read; empty when a palette
// index lies outside the palette.
inline std::vector<uint32_t> expected_pixels(const RawImage& image) {
  std::vector<uint32_t> out;
  int channels = image.color_type == 2 ? 3 : image.color_type == 4 ? 2 : image.color_type == 6 ? 4 : 1;
  for (const Bytes& row : image.rows) {
    for (uint32_t x = 0; x < image.width; x++) {
      uint32_t s[4];
      for (int c = 0; c < channels; c++) s[c] = sample(row, image.depth, size_t{x} * channels + c);
      uint32_t pixel;
      switch (image.color_type) {
        case 0: {
          uint32_t g = image.depth < 8 ? s[0] * (255 / ((1u << image.depth) - 1)) : s[0];
          pixel = 0xFF000000u | g << 16 | g << 8 | g;
          break;
        }
        case 2: pixel = 0xFF000000u | s[0] << 16 | s[1] << 8 | s[2]; break;
        case 3:
          if (s[0] >= image.palette.size()) return {};
          pixel = 0xFF000000u | image.palette[s[0]];
          break;
        case 4: {
          uint32_t g = premultiply(s[0], s[1]);
          pixel = s[1] << 24 | g << 16 | g << 8 | g;
          break;
        }
        default:
          pixel = s[3] << 24 | premultiply(s[0], s[3]) << 16 | premultiply(s[1], s[3]) << 8 | premultiply(s[2], s[3]);
          break;
      }
      out.push_back(pixel);
    }
  }
  return out;
}

struct MemoryWriter {
  Bytes bytes;
};

inline void write_to_memory(png_structp png, png_bytep data, size_t n) {
  static_cast<MemoryWriter*>(png_get_io_ptr(png))
      ->bytes.insert(static_cast<MemoryWriter*>(png_get_io_ptr(png))->bytes.end(), data, data + n);
}
inline void flush_nothing(png_structp) {}

inline bool write_rows(png_structp png, png_infop info, uint32_t width, uint32_t height, int color_type,
                       const std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, info);
  return true;
}

// An 8-bit PNG written by libpng at zlib level `level` from rows of samples, channels per color type.
inline Bytes libpng_write(const Bytes& samples, uint32_t width, uint32_t height, int color_type, int level) {
  int channels = color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
  size_t row_bytes = size_t{width} * channels;
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; y++) rows[y] = const_cast<uint8_t*>(samples.data()) + y * row_bytes;
  MemoryWriter writer;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &writer, write_to_memory, flush_nothing);
  png_set_compression_level(png, level);
  bool ok = write_rows(png, info, width, height, color_type, rows);
  png_destroy_write_struct(&png, &info);
  return ok ? writer.bytes : Bytes{};
}

// A zlib stream of `data` at `level` with `strategy`.
inline Bytes zlib_compress(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy);
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace zel::oracle
