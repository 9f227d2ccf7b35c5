// The loading bitmap from PNGs made here with libpng: exact bytes, refused colour types, damaged input.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "game_config/game_config.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// libpng calls this for each piece of output it has ready. The io pointer is the string that
// make_png hands to png_set_write_fn, so appending in call order builds the whole file in memory.
void append_out(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// A PNG of the given colour type and bit depth; `samples` holds the rows as the format stores them.
std::string make_png(std::uint32_t w, std::uint32_t h, int color_type, int depth,
                     const std::vector<std::uint8_t>& samples, bool with_palette = false, bool interlaced = false) {
    // The output string and the row vector are both built before setjmp, because a jump back from
    // libpng must not pass over an object that has a destructor.
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(h);
    // With no error handlers given, libpng reports a failure by jumping back here with a non-zero
    // result. The test is then marked as failed, but it goes on with an empty string.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the test picture";
        return {};
    }
    png_set_write_fn(png, &out, append_out, nullptr);
    png_set_IHDR(png, info, w, h, depth, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[2] = {{255, 0, 0}, {0, 0, 255}};
    // The palette has to be set before png_write_info, which writes it ahead of the pixels.
    // Samples are then indices: 0 is red and 1 is blue.
    if (with_palette) png_set_PLTE(png, info, palette, 2);
    png_write_info(png, info);
    if (interlaced) png_set_interlace_handling(png);
    // The row length comes from the samples alone, so h must not be zero and the samples must fill
    // whole rows. A 2x2 RGBA picture gives 16 / 2 = 8 bytes, a single RGB pixel at depth 16 gives
    // 6.
    std::size_t stride = samples.size() / h;
    for (std::uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(samples.data() + y * stride);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Puts the lowest byte first, as BMP fields need: 54 becomes 36 00 00 00. The zero bytes stay in
// the string and count towards its length.
std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Builds the 54 bytes ahead of the pixels: 14 of file header, 40 of picture header. The last
// argument is the size of the rows with their padding, so a 2x2 picture passes 16 and the total
// field reads 70. The positive height means that rows are stored bottom first.
std::string header(std::uint32_t w, std::uint32_t h, std::uint32_t image) {
    std::string s = "BM" + le32(54 + image) + le32(0) + le32(54) + le32(40) + le32(w) + le32(h);
    // One plane and 24 bits per pixel. The explicit length is needed because the literal holds
    // zero bytes and would otherwise end after its first byte.
    s += std::string("\x01\x00\x18\x00", 4);
    s += le32(0) + le32(image) + le32(2835) + le32(2835) + le32(0) + le32(0);
    return s;
}

// The PNG chunk CRC (CRC-32, reflected, polynomial 0xEDB88320).
std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (char ch : bytes) {
        // Without the cast, a byte of 0x80 or more could be sign-extended and disturb the upper 24
        // bits of the sum.
        c ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0U ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFU;
}

// The one place where the picture is expected; the refusal tests look here too, to see that no
// file was left.
fs::path bmp(const TempDir& d) { return d / "BuildingBlocks" / "zz_loading.bmp"; }

// Two pixels take 6 bytes and are padded to 8, so the file is 54 + 2 * 8 = 70 bytes. Alpha is
// dropped, not blended: the half transparent green and the fully transparent blue both keep their
// full colour.
TEST(LoadingImage, RgbaTwoByTwoIsTheExactBitmap) {
    // Top row: red, green (half transparent); bottom row: blue (fully transparent), white.
    const std::vector<std::uint8_t> px = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 255};
    TempDir d;
    ASSERT_TRUE(
        game_config::save_loading_image(d.path(), util::b64_encode(make_png(2, 2, PNG_COLOR_TYPE_RGBA, 8, px))));
    std::string expected = header(2, 2, 16);
    expected += std::string("\xff\x00\x00\xff\xff\xff\x00\x00", 8);  // bottom row first: blue, white, padding
    expected += std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);  // then the top: red, green, padding
    std::string got = read_file(bmp(d));
    EXPECT_EQ(got.size(), 70U);
    EXPECT_EQ(got, expected);
}

// Four pixels of three bytes make 12, already a multiple of four. The source has no alpha here,
// and each triple is still turned round: 1 2 3 is stored as 3 2 1.
TEST(LoadingImage, RgbFourByOneNeedsNoPadding) {
    const std::vector<std::uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    TempDir d;
    ASSERT_TRUE(game_config::save_loading_image(d.path(), util::b64_encode(make_png(4, 1, PNG_COLOR_TYPE_RGB, 8, px))));
    EXPECT_EQ(read_file(bmp(d)), header(4, 1, 12) + std::string("\x03\x02\x01\x06\x05\x04\x09\x08\x07\x0c\x0b\x0a"));
}

TEST(LoadingImage, TransparentRedStaysRedAndBase64NoiseIsSkipped) {
    std::string b64 = util::b64_encode(make_png(1, 1, PNG_COLOR_TYPE_RGBA, 8, {255, 0, 0, 0}));
    std::string noisy;
    // Noise goes in after indices 3, 10, 17 and so on. Odd ones get a line break and even ones a
    // blank, so both kinds fall inside the text.
    for (std::size_t i = 0; i < b64.size(); ++i) {
        noisy += b64[i];
        if (i % 7 == 3) noisy += (i % 2 != 0U) ? "\r\n" : " ";
    }
    TempDir d;
    ASSERT_TRUE(game_config::save_loading_image(d.path(), noisy));
    EXPECT_EQ(read_file(bmp(d)), header(1, 1, 4) + std::string("\x00\x00\xff\x00", 4));
}

TEST(LoadingImage, InterlacedPictureGivesTheSameBitmap) {
    std::vector<std::uint8_t> px;
    px.reserve(std::size_t{5} * 3 * 4);
    // Seven is odd, so the 60 samples stay distinct even after wrapping at 256, and a pixel put in
    // the wrong place shows. With only three rows, Adam7's third pass, which starts at row 4, is
    // empty.
    for (int i = 0; i < 5 * 3 * 4; ++i) px.push_back(static_cast<std::uint8_t>(i * 7));
    TempDir plain;
    TempDir adam7;
    ASSERT_TRUE(
        game_config::save_loading_image(plain.path(), util::b64_encode(make_png(5, 3, PNG_COLOR_TYPE_RGBA, 8, px))));
    ASSERT_TRUE(game_config::save_loading_image(
        adam7.path(), util::b64_encode(make_png(5, 3, PNG_COLOR_TYPE_RGBA, 8, px, false, true))));
    EXPECT_EQ(read_file(bmp(adam7)), read_file(bmp(plain)));
    // Five pixels take 15 bytes, padded to 16, for each of three rows.
    EXPECT_EQ(read_file(bmp(plain)).size(), 54U + 3 * 16);
}

// PNG stores the high byte of a sample first, so 0x1234, 0x5678 and 0x9abc shrink to 12, 56 and
// 9a. They are written in blue, green, red order with one padding byte.
TEST(LoadingImage, SixteenBitSamplesKeepTheirHighByte) {
    const std::vector<std::uint8_t> px = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
    TempDir d;
    ASSERT_TRUE(
        game_config::save_loading_image(d.path(), util::b64_encode(make_png(1, 1, PNG_COLOR_TYPE_RGB, 16, px))));
    EXPECT_EQ(read_file(bmp(d)), header(1, 1, 4) + std::string("\x9a\x56\x12\x00", 4));
}

TEST(LoadingImage, RefusedColourTypesAndDamagedInputWriteNothing) {
    struct Case {
        const char* name;
        std::string png;
        const char* error;  // exact, or nullptr for "some decoder text"
    };
    std::string good = make_png(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6});
    std::string bad_crc = good;
    // The signature takes 8 bytes, then the chunk's length 4, its type 4 and its data 13, so the
    // CRC starts at 29.
    bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0x01);  // inside the IHDR chunk's CRC
    // The closing IEND chunk is 12 bytes long, so the cut also takes 8 bytes from the pixel chunk
    // before it. The header stays whole, and the failure comes only after the colour type was
    // accepted.
    std::string truncated = good.substr(0, good.size() - 20);
    const Case cases[] = {
        {"greyscale", make_png(2, 2, PNG_COLOR_TYPE_GRAY, 8, {0, 50, 100, 255}),
         "unsupported PNG color type for loading image"},
        {"greyscale with alpha", make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 255}),
         "unsupported PNG color type for loading image"},
        {"palette", make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, true),
         "unsupported PNG color type for loading image"},
        {"empty", "", "unexpected end of PNG data"},
        {"not a PNG", "GIF89a not a png at all", "Not a PNG file"},
        {"bad CRC", bad_crc, "IHDR: CRC error"},
        {"truncated", truncated, nullptr},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto st = game_config::save_loading_image(d.path(), util::b64_encode(c.png));
        ASSERT_FALSE(st) << c.name;
        if (c.error != nullptr) {
            EXPECT_EQ(st.error(), c.error) << c.name;
        } else {
            EXPECT_FALSE(st.error().empty()) << c.name;
            EXPECT_NE(st.error(), "unsupported PNG color type for loading image") << c.name;
        }
        EXPECT_FALSE(fs::exists(bmp(d))) << c.name;
    }
}

TEST(LoadingImage, PictureBeyondTheCapIsRefusedBeforeDecoding) {
    // A valid 1x1 picture whose header is rewritten to claim 30000 x 30000 pixels, with a fixed CRC.
    std::string png = make_png(1, 1, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4});
    // PNG numbers are stored highest byte first, the reverse of le32: 30000 goes in as 00 00 75
    // 30.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    };
    put32(16, 30000);
    put32(20, 30000);
    // The CRC covers the chunk type and its data, bytes 12 to 28, so it must be computed after
    // both sides are in place. A stale one would be refused as a CRC error before the size is
    // judged.
    put32(29, crc32_of(std::string_view(png).substr(12, 17)));
    TempDir d;
    auto st = game_config::save_loading_image(d.path(), util::b64_encode(png));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "PNG image too large for the loading image");
    EXPECT_FALSE(fs::exists(bmp(d)));
}

// A side of 32768 pixels and 64 MiB of decoded rows are the largest pictures taken; one pixel or one step more is
// refused before any row is read, and nothing is written.
TEST(LoadingImage, SidesAndDecodedSizeAtTheirLimitsAndOnePast) {
    // Real pictures at the limits: made, decoded and written out whole.
    struct Made {
        const char* what;
        std::uint32_t w, h;
        int color_type;
        // Must agree with color_type, since make_png derives the row length from the number of
        // samples.
        std::uint32_t channels;
    };
    const Made made[] = {
        {"32768 pixels wide", 32768, 1, PNG_COLOR_TYPE_RGBA, 4},
        {"32768 pixels high", 1, 32768, PNG_COLOR_TYPE_RGB, 3},
        {"exactly 64 MiB of rows", 4096, 4096, PNG_COLOR_TYPE_RGBA, 4},
    };
    for (const Made& m : made) {
        std::vector<std::uint8_t> samples(std::size_t{m.w} * m.h * m.channels, 0x40);
        TempDir d;
        auto st =
            game_config::save_loading_image(d.path(), util::b64_encode(make_png(m.w, m.h, m.color_type, 8, samples)));
        EXPECT_TRUE(st) << m.what << ": " << st.error();
        if (!st) continue;
        // Rounds a row up to a multiple of four: one pixel gives (3 + 3) / 4 * 4 = 4 bytes, so the
        // tall picture's file is 54 + 4 * 32768 = 131126 bytes.
        const std::uint64_t row = (std::uint64_t{m.w} * 3 + 3) / 4 * 4;
        EXPECT_EQ(fs::file_size(bmp(d)), 54 + row * m.h) << m.what;
    }
    // One past: a 1x1 picture whose header claims the size, with its CRC mended.
    struct Claimed {
        const char* what;
        std::uint32_t w, h;
        const char* error;
    };
    const Claimed claimed[] = {
        {"32769 pixels wide", 32769, 1, "Invalid IHDR data"},
        {"32769 pixels high", 1, 32769, "Invalid IHDR data"},
        // 24929 x 673 x 4 = 64 MiB + 4: the smallest step past the cap a picture of four channels can take.
        {"64 MiB of rows and four bytes", 24929, 673, "PNG image too large for the loading image"},
    };
    for (const Claimed& c : claimed) {
        std::string png = make_png(1, 1, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4});
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
        };
        put32(16, c.w);
        put32(20, c.h);
        put32(29, crc32_of(std::string_view(png).substr(12, 17)));
        TempDir d;
        auto st = game_config::save_loading_image(d.path(), util::b64_encode(png));
        EXPECT_FALSE(st) << c.what;
        // The expectation above does not stop the test, so the error is read only where there is
        // one.
        if (!st) {
            EXPECT_EQ(st.error(), c.error) << c.what;
        }
        EXPECT_FALSE(fs::exists(bmp(d))) << c.what;
    }
}

TEST(LoadingImage, CommandWithoutAGameFolder) {
    testing_support::EnvGuard env;
    TempDir d;
    // Both variables point to folders that were never created, so the search for the game cannot
    // end at one installed on this machine. The picture itself is valid, which leaves the folder
    // as the only reason to refuse.
    env.set("LOCALAPPDATA", (d / "data").string());
    env.set("HOME", (d / "home").string());
    auto st = game_config::save_loading_image_cmd(util::b64_encode(make_png(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3})));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "game folder not found");
}

}  // namespace
