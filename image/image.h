// The image library's public face: premultiplied ARGB images (the ImageBuffer record behind every
// image value and the helpers natives use to read and make images), the host operations the GUI
// calls, the process-wide worker pool that splits pixel work by rows, and the natives' registration.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/heap/heap.h"

namespace zel {

// ---- Pixels ---------------------------------------------------------------------------------------
// premultiplied ARGB: one 32-bit word 0xAARRGGBB per pixel (bytes B, G, R, A in memory), every color
// channel at most its alpha; 0 is fully transparent. Pixel (x, y) is word y * stride + x.
constexpr int32_t MAX_IMAGE_DIMENSION = 32768;

// The image value scripts hold: a 4-element array. Only element 0 identifies the image; 1 to 3 are
// there for scripts to read.
enum ImageElement : int32_t {
  IMAGE_DATA = 0,  // shared array of 4-byte elements over the pixels, tagged with the image data tag
  IMAGE_WIDTH = 1,
  IMAGE_HEIGHT = 2,
  IMAGE_STRIDE = 3,
};

// ---- ImageBuffer ----------------------------------------------------------------------------------
using ImageRelease = void (*)(void* release_data);

// One per image value made, allocated zero-filled. The count changes atomically only: images travel
// between heaps on different threads, and the last heap to drop one releases it on its own thread.
struct ImageBuffer {
  std::atomic<int32_t> reference_count;  // 1 at creation, +1 for each sub-image made from it
  ImageBuffer* parent;                   // the image whose pixels this one borrows, or null
  uint32_t* pixels;                      // pixel (0, 0)
  int32_t width;
  int32_t height;
  int32_t stride;        // pixels from one row to the next, >= width
  bool owns_pixels;      // the pixels were malloc'd for this record and die with it
  ImageRelease release;  // called once with release_data when the record dies
  void* release_data;
};

// The message of the first dimension rule that width x height breaks, or null when both lie in
// 1..32768: "negative image dimensions", "zero image dimensions", "image dimensions are too big".
const char* image_dimension_error(int32_t width, int32_t height);

// Zero-filled (or uninitialised, for callers that write every pixel) memory for width x height
// pixels with stride = width, freed with free(); null when the dimensions are invalid or memory runs
// out. The byte count is computed in 64 bits.
uint32_t* allocate_image_pixels(int32_t width, int32_t height, bool zeroed);

// The buffer of an image value, or null when `image` is not one (no error is made).
ImageBuffer* get_image_buffer(Heap* heap, Value image);

// The buffer of an image argument. On failure stores the exact error value in *error and returns
// null: the heap's array error when the value is not an array or is empty ("invalid array access",
// "array out of bounds access"), "invalid image handle" when element 0 is not an image data array.
ImageBuffer* read_image_argument(Heap* heap, Value* error, Value image);

// A new image value over `pixels`, which the image takes on every path (freed with free() on
// failure): stride = width, owns pixels set, no parent. The dimensions are checked first, in the
// stated order; on failure the dimension message or "out of memory" is stored in *error and the
// integer 0 returned.
Value make_owned_image(Heap* heap, Value* error, uint32_t* pixels, int32_t width, int32_t height);

// ---- Host operations for the GUI ------------------------------------------------------------------
// A new image value over memory the caller provides (owns pixels clear, no parent). The image owns
// the memory from this call on: release(release_data) runs exactly once, when the last heap drops
// the image, or before this returns null (invalid dimensions, stride below the width, a null pixel
// pointer, no memory). It may run on any thread.
Value image_wrap_pixels(Heap* heap, int32_t width, int32_t height, int32_t stride, uint32_t* pixels,
                        ImageRelease release, void* release_data);

// True for an image value, giving each field that is asked for (null pointers are skipped).
bool image_get_info(Heap* heap, Value image, int32_t* width, int32_t* height, int32_t* stride, uint32_t** pixels,
                    void** release_data);

// ---- Painters -------------------------------------------------------------------------------------
// The painter value scripts hold: an array of at least 17 elements, read by position and fresh by
// every painter native (nothing of it is cached).
enum PainterElement : int32_t {
  PAINTER_TRANSFORM = 0,  // 0..5: floats m0..m5, (x, y) -> (m0 x + m1 y + m2, m3 x + m4 y + m5)
  PAINTER_CREATED = 6,    // 1 from painter_create_for_image; not read
  PAINTER_CLIP_LEFT = 7,  // clip rectangle, right and bottom exclusive, clamped to the image
  PAINTER_CLIP_TOP = 8,
  PAINTER_CLIP_RIGHT = 9,
  PAINTER_CLIP_BOTTOM = 10,
  PAINTER_CLIP_SHAPE = 11,  // a shape, read when the clip mode is not 0
  PAINTER_CLIP_MODE = 12,   // 0 none; n >= 1 keeps where the clip shape winds clockwise n times
  PAINTER_FLAGS = 13,       // bit 0 subpixel (LCD) rendering, bit 1 blue-green-red stripes
  PAINTER_GAMMA = 14,       // 0, or a shared array of 512 bytes: 0..255 decode, 256..511 encode
  PAINTER_IMAGE = 15,       // the target image
  PAINTER_USER = 16,        // 0 from painter_create_for_image; not read
  PAINTER_ELEMENTS = 17,
};

// A new painter for `image`: transform (1, 0, dx, 0, 1, dy), clip (0, 0, width, height), no clip
// shape, flags 0, no gamma table. The integer 0 when `image` is not an image or memory runs out.
Value painter_create_for_image(Heap* heap, Value image, int32_t dx, int32_t dy);

// True when `painter` reads as 17 elements whose element 15 is an image; gives each part asked for
// (null pointers are skipped): the six transform floats, the clip rectangle clamped to the image
// (all four 0 when it is empty) and the image value.
bool painter_get_info(Heap* heap, Value painter, float transform[6], int32_t clip[4], Value* image);

// ---- Worker pool ----------------------------------------------------------------------------------
// A row function processes rows [first, end) of its run. It returns false when it could not do its
// rows (it could not allocate its buffers); the run then reports the failure.
using RowFunction = bool (*)(int32_t first, int32_t end, void* data);

// Runs `rows` over [first, end), split into ranges on the process-wide pool of worker threads when
// the span exceeds `grain` (the smallest number of rows worth a worker), and returns when every
// range is done. True when every range's row function returned true.
bool parallel_rows(int32_t first, int32_t end, int32_t grain, RowFunction rows, void* data);

// A hint that parallel_rows(first, end, grain, ...) follows soon, after the caller's own preparation
// (building edges, say): wakes the idle workers that run would take, so that they are up when it
// starts. It takes no worker, makes none, and does nothing before the pool's first run.
void wake_pool_workers(int32_t first, int32_t end, int32_t grain);

// How a run of `span` rows is split over at most `workers` workers: `count` ranges, range j starting
// at j * chunk, each but the last `chunk` rows long, the last ending at the run's end; none empty.
struct RowSplit {
  int32_t count;
  int32_t chunk;
};
RowSplit split_rows(int64_t span, int32_t grain, int32_t workers);

// What the pool may be told, for tests and benchmarks. The processor count is asked at the first run
// that needs workers (and again after every change of options); it is clamped to 1..64. A new idle
// time applies at once, also to workers idle now. The pool lock is made once per process, by whatever
// `create_lock` is in force when it is first needed; when that fails every run of the process stays
// single-threaded and later options change nothing.
struct Lock;  // the platform's lock
struct PoolOptions {
  int32_t (*processor_count)();
  int32_t idle_milliseconds;  // how long an idle worker waits for work before it ends (5000)
  bool (*start_thread)(void (*routine)(void*), void* argument);
  Lock* (*create_lock)();  // makes the pool lock (and nothing else); null when it cannot
};
PoolOptions default_pool_options();
void set_pool_options(const PoolOptions& options);

struct PoolStatistics {
  int32_t worker_count;     // the clamped processor count in use, 0 before the first run needing it
  int32_t live_workers;     // worker threads that exist now
  int32_t idle_workers;     // of them, those on the idle list
  int64_t threads_started;  // since the process started
};
PoolStatistics pool_statistics();

// ---- Registration ---------------------------------------------------------------------------------
// Takes the image data tag on first use and registers the image natives in their fixed order; false
// if memory runs out. The host calls it for every heap it makes.
bool register_image_natives(Heap* heap);
// The process-wide type tag of image data arrays (taken on first use).
int32_t image_data_tag();

}  // namespace zel
