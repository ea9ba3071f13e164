// Every third-party test image either decodes to the pixels libpng reads from it (converted to
// premultiplied ARGB by the decoder's rules) or is rejected; the rejected ones are exactly the files
// listed below, each with the rule that rejects it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "image/png.h"
#include "tests/png/oracle.h"

namespace zel {
namespace {

// Maps a file's path below the test data root to the rule that rejects it. The keys have to match
// the strings `test_files` builds, folder included, because the test looks a file up by exact
// text. The reason is for the reader: it is printed when a listed file decodes after all, but it
// is not compared with anything the decoder returns. In the palette entries the index equals the
// entry count, the first one out of range: 3 entries allow indices 0 to 2, so index 3 fails.
const std::map<std::string, std::string>& expected_rejections() {
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid and the lookups for each file don't rebuild the table.
  static const std::map<std::string, std::string> table = {
      {"pngsuite/basi0g01.png", "interlaced"},
      {"pngsuite/basi0g02.png", "interlaced"},
      {"pngsuite/basi0g04.png", "interlaced"},
      {"pngsuite/basi0g08.png", "interlaced"},
      {"pngsuite/basi0g16.png", "interlaced"},
      {"pngsuite/basi2c08.png", "interlaced"},
      {"pngsuite/basi2c16.png", "interlaced"},
      {"pngsuite/basi3p01.png", "interlaced"},
      {"pngsuite/basi3p02.png", "interlaced"},
      {"pngsuite/basi3p04.png", "interlaced"},
      {"pngsuite/basi3p08.png", "interlaced"},
      {"pngsuite/basi4a08.png", "interlaced"},
      {"pngsuite/basi4a16.png", "interlaced"},
      {"pngsuite/basi6a08.png", "interlaced"},
      {"pngsuite/basi6a16.png", "interlaced"},
      {"pngsuite/bgai4a08.png", "interlaced"},
      {"pngsuite/bgai4a16.png", "interlaced"},
      {"pngsuite/s01i3p01.png", "interlaced"},
      {"pngsuite/s02i3p01.png", "interlaced"},
      {"pngsuite/s03i3p01.png", "interlaced"},
      {"pngsuite/s04i3p01.png", "interlaced"},
      {"pngsuite/s05i3p02.png", "interlaced"},
      {"pngsuite/s06i3p02.png", "interlaced"},
      {"pngsuite/s07i3p02.png", "interlaced"},
      {"pngsuite/s08i3p02.png", "interlaced"},
      {"pngsuite/s09i3p02.png", "interlaced"},
      {"pngsuite/s32i3p04.png", "interlaced"},
      {"pngsuite/s33i3p04.png", "interlaced"},
      {"pngsuite/s34i3p04.png", "interlaced"},
      {"pngsuite/s35i3p04.png", "interlaced"},
      {"pngsuite/s36i3p04.png", "interlaced"},
      {"pngsuite/s37i3p04.png", "interlaced"},
      {"pngsuite/s38i3p04.png", "interlaced"},
      {"pngsuite/s39i3p04.png", "interlaced"},
      {"pngsuite/s40i3p04.png", "interlaced"},
      {"pngsuite/xc1n0g08.png", "color type 1 depth 8"},
      {"pngsuite/xc9n2c08.png", "color type 9 depth 8"},
      {"pngsuite/xcrn0g04.png", "damaged signature"},
      {"pngsuite/xcsn0g01.png", "bad CRC in IDAT"},
      {"pngsuite/xd0n2c08.png", "color type 2 depth 0"},
      {"pngsuite/xd3n2c08.png", "color type 2 depth 3"},
      {"pngsuite/xd9n2c08.png", "color type 2 depth 99"},
      {"pngsuite/xdtn0g01.png", "the stream ends early"},
      {"pngsuite/xhdn0g08.png", "bad CRC in IHDR"},
      {"pngsuite/xlfn0g04.png", "damaged signature"},
      {"pngsuite/xs1n0g01.png", "damaged signature"},
      {"pngsuite/xs2n0g01.png", "damaged signature"},
      {"pngsuite/xs4n0g01.png", "damaged signature"},
      {"pngsuite/xs7n0g01.png", "damaged signature"},
      {"testpngs/badpal/regression-palette-8.png", "palette index 254 with 254 entries"},
      {"testpngs/badpal/small-palette-1.png", "palette index 1 with 1 entries"},
      {"testpngs/badpal/small-palette-2.png", "palette index 3 with 3 entries"},
      {"testpngs/badpal/small-palette-4.png", "palette index 15 with 15 entries"},
      {"testpngs/badpal/small-palette-8.png", "palette index 255 with 255 entries"},
      {"testpngs/badpal/test-palette-1.png", "palette index 1 with 1 entries"},
      {"testpngs/badpal/test-palette-2.png", "palette index 3 with 3 entries"},
      {"testpngs/badpal/test-palette-4.png", "palette index 15 with 15 entries"},
      {"testpngs/badpal/test-palette-8.png", "palette index 254 with 254 entries"},
      {"testpngs/crashers/bad_iCCP.png", "bad CRC in IHDR"},
      {"testpngs/crashers/badadler.png", "wrong Adler-32"},
      {"testpngs/crashers/badcrc.png", "bad CRC in IDAT"},
      {"testpngs/crashers/huge_IDAT.png", "IDAT length runs past the end"},
      {"testpngs/crashers/huge_bKGD_chunk.png", "bKGD length runs past the end"},
      {"testpngs/crashers/huge_cHRM_chunk.png", "cHRM length runs past the end"},
      {"testpngs/crashers/huge_eXIf_chunk.png", "eXIf length runs past the end"},
      {"testpngs/crashers/huge_gAMA_chunk.png", "gAMA length runs past the end"},
      {"testpngs/crashers/huge_hIST_chunk.png", "hIST length runs past the end"},
      {"testpngs/crashers/huge_iCCP_chunk.png", "iCCP length runs past the end"},
      {"testpngs/crashers/huge_iTXt_chunk.png", "iTXt length runs past the end"},
      {"testpngs/crashers/huge_juNK_unsafe_to_copy.png", "juNK length runs past the end"},
      {"testpngs/crashers/huge_juNk_safe_to_copy.png", "juNk length runs past the end"},
      {"testpngs/crashers/huge_pCAL_chunk.png", "pCAL length runs past the end"},
      {"testpngs/crashers/huge_pHYs_chunk.png", "pHYs length runs past the end"},
      {"testpngs/crashers/huge_sCAL_chunk.png", "sCAL length runs past the end"},
      {"testpngs/crashers/huge_sPLT_chunk.png", "sPLT length runs past the end"},
      {"testpngs/crashers/huge_sRGB_chunk.png", "sRGB length runs past the end"},
      {"testpngs/crashers/huge_sTER_chunk.png", "sTER length runs past the end"},
      {"testpngs/crashers/huge_tEXt_chunk.png", "tEXt length runs past the end"},
      {"testpngs/crashers/huge_tIME_chunk.png", "tIME length runs past the end"},
      {"testpngs/crashers/huge_zTXt_chunk.png", "zTXt length runs past the end"},
  };
  return table;
}

std::vector<std::string> test_files() {
  std::vector<std::string> files;
  // Descends into subfolders. The extension match is case-sensitive, and a missing root folder
  // throws instead of giving an empty list.
  for (const auto& e : std::filesystem::recursive_directory_iterator(ZEL_PNG_TESTDATA))
    if (e.is_regular_file() && e.path().extension() == ".png")
      files.push_back(std::filesystem::relative(e.path(), ZEL_PNG_TESTDATA).string());
  // Directory iteration has no specified order; sorting makes failures appear in the same order on
  // every run.
  std::sort(files.begin(), files.end());
  return files;
}

// Sorts each file into decoded or rejected and checks that outcome against the table in both
// directions, then compares the decoded ones with libpng pixel by pixel. The closing sum catches
// table entries that match no file.
TEST(PngTestData, DecodesLikeLibpngOrIsRejectedAsListed) {
  std::vector<std::string> files = test_files();
  // Guards against an incomplete data folder. The closing sum counts only files that were found,
  // so missing files that aren't in the table would otherwise go unnoticed.
  ASSERT_GT(files.size(), 300u);
  size_t decoded = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    oracle::Bytes file = oracle::read_file(std::string(ZEL_PNG_TESTDATA) + "/" + name);
    // A file that could not be read must not pass for one the decoder rejected.
    ASSERT_FALSE(file.empty());
    DecodedPng png{};
    PngDecodeResult result = png_decode(file.data(), file.size(), &png);
    bool listed = expected_rejections().count(name) != 0;
    if (result != PNG_DECODED) {
      // Any other failure result is an error here, even for a listed file.
      EXPECT_EQ(result, PNG_UNREADABLE);
      EXPECT_TRUE(listed) << "rejected but not listed";
      continue;
    }
    decoded++;
    // `at` throws for an unknown key, but the message is evaluated only when the check fails, and
    // then the name is in the table.
    EXPECT_FALSE(listed) << "listed as rejected: " << expected_rejections().at(name);
    oracle::RawImage raw = oracle::libpng_read(file);
    ASSERT_TRUE(raw.ok);
    // Interlaced files belong among the rejected, so one that decodes fails here even if the table
    // lacks it.
    EXPECT_EQ(raw.interlace, 0);
    // Both sizes must agree before the flat pixel arrays are compared: 2 x 8 and 4 x 4 images both
    // hold 16 pixels and could look equal.
    ASSERT_EQ(static_cast<uint32_t>(png.width), raw.width);
    ASSERT_EQ(static_cast<uint32_t>(png.height), raw.height);
    std::vector<uint32_t> expected = oracle::expected_pixels(raw);
    // Widening the width first makes the product a `size_t`, so it isn't computed in 32 bits.
    std::vector<uint32_t> actual(png.pixels, png.pixels + size_t(png.width) * png.height);
    EXPECT_TRUE(actual == expected);
    free(png.pixels);
  }
  // With 5 files, 2 of them listed, 3 decode and 3 + 2 = 5. If a listed file is renamed or deleted
  // without updating the table, the sum no longer matches.
  EXPECT_EQ(decoded + expected_rejections().size(), files.size());
}

}  // namespace
}  // namespace zel
