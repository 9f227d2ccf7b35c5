// PNG decoding with libpng and the Windows bitmap the loading-screen hook reads.
#include "game_config/loading_image.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "game_config/game_config.hpp"
#include "game_config/hook_files.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace game_config {
namespace {

// Turns a base64 PNG into an uncompressed 24-bit bitmap in the hook folder. The data goes from
// base64 through decode_png into a Picture of 8-bit samples, and bitmap_of reorders and pads those
// rows into the bitmap's layout. libpng runs only inside decode_into, where a Reader carries the
// input position and the error text across its callbacks. A failed decode is reported to the
// caller, while a failed file write is ignored.
constexpr std::uint32_t kMaxSide = 32768;
// The 14-byte file header plus the 40-byte info header; pixel data starts right after them.
constexpr std::uint32_t kBmpHeaders = 54;
// About 72 dots per inch: 2835 * 0.0254 = 72.009.
constexpr std::uint32_t kPixelsPerMetre = 2835;

// libpng reports errors through a callback that must not return; the message is kept here and the
// callback long-jumps back to decode_png.
struct Reader {
    // A view only: the PNG bytes must outlive the decoding.
    std::string_view data;
    std::size_t pos = 0;
    std::string error;
};

void on_error(png_structp png, png_const_charp message) {
    auto* r = static_cast<Reader*>(png_get_error_ptr(png));
    // The text is copied before the jump, which abandons the libpng frames in between.
    r->error = message != nullptr ? message : "PNG decoding failed";
    png_longjmp(png, 1);
}

// Given to libpng so that warnings are dropped instead of going to its default handler.
void on_warning(png_structp /*png*/, png_const_charp /*message*/) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    // pos never passes the end, so the subtraction cannot wrap. png_error does not return, so the
    // copy below runs only when enough bytes remain.
    if (r->data.size() - r->pos < length) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, r->data.data() + r->pos, length);
    r->pos += length;
}

void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

// Low byte first, as the bitmap format requires: 54 is written as 36 00 00 00 in hex.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Everything libpng touches lives in this frame, declared before setjmp, so the long jump skips no
// destructor; the caller owns the buffers.
bool decode_into(Reader& reader, Picture& pic, std::string& rows_storage, std::vector<png_bytep>& rows,
                 int& color_type) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning);
    if (png == nullptr) {
        reader.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        reader.error = "out of memory";
        return false;
    }
    // Reached a second time, with a non-zero value, when on_error jumps back. It must be set
    // before the libpng calls below, as each of them may fail that way.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, on_read);
    // Set before the header is read, so an oversized picture is refused there.
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    // Handed out so that decode_png can refuse other colour types after this function has cleaned
    // up.
    color_type = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    png_set_interlace_handling(png);
    // Applies the requested conversions to the info, so it must precede png_get_rowbytes. For
    // 16-bit RGB 100 pixels wide, the row size falls from 600 to 300 bytes.
    png_read_update_info(png, info);
    std::uint64_t row_bytes = png_get_rowbytes(png, info);
    // Checked before the allocation, and in 64 bits so that the product cannot wrap for sides
    // within the limit.
    if (row_bytes * height > kMaxDecodedBytes) png_error(png, "PNG image too large for the loading image");
    rows_storage.assign(static_cast<std::size_t>(row_bytes * height), '\0');
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        // These pointers lead into rows_storage, which must not be resized until png_read_image is
        // done.
        rows[y] = reinterpret_cast<png_bytep>(rows_storage.data() + y * row_bytes);
    }
    png_read_image(png, rows.data());
    pic.width = width;
    pic.height = height;
    pic.channels = png_get_channels(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

util::Result<Picture> decode_png(std::string_view png) {
    Reader reader{png, 0, {}};
    Picture pic;
    std::vector<png_bytep> rows;
    int color_type = -1;
    // The pixel buffer of pic doubles as the row storage, so the decoded rows need no copy.
    if (!decode_into(reader, pic, pic.pixels, rows, color_type)) return util::fail(reader.error);
    if (color_type == PNG_COLOR_TYPE_RGB) {
        pic.channels = 3;
    } else if (color_type == PNG_COLOR_TYPE_RGBA) {
        pic.channels = 4;
    } else {
        // Greyscale and palette pictures decode without error but end here, because bitmap_of
        // reads separate red, green and blue samples.
        return util::fail(std::string(kUnsupportedColorType));
    }
    return pic;
}

std::optional<std::string> bitmap_of(const Picture& p) {
    if (p.width == 0 || p.height == 0) return std::nullopt;
    auto ch = static_cast<std::uint64_t>(p.channels);
    // Guards the reads below against a Picture whose buffer is shorter than its dimensions claim.
    if (p.pixels.size() < std::uint64_t{p.width} * p.height * ch) return std::nullopt;
    // Rounds each row up to a multiple of four bytes: width 5 needs 15 bytes, stored as 16 with
    // one byte of padding.
    std::uint64_t row_size = (std::uint64_t{p.width} * 3 + 3) / 4 * 4;
    std::uint64_t image_size = row_size * p.height;
    std::string out;
    out.reserve(static_cast<std::size_t>(kBmpHeaders + image_size));
    out += "BM";
    put_u32(out, static_cast<std::uint32_t>(kBmpHeaders + image_size));
    put_u32(out, 0);
    put_u32(out, kBmpHeaders);
    put_u32(out, 40);
    put_u32(out, p.width);
    // A positive height declares the rows bottom-up, which the loop below has to match.
    put_u32(out, p.height);
    put_u16(out, 1);
    put_u16(out, 24);
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(image_size));
    put_u32(out, kPixelsPerMetre);
    put_u32(out, kPixelsPerMetre);
    put_u32(out, 0);
    put_u32(out, 0);
    auto padding = static_cast<std::size_t>(row_size - std::uint64_t{p.width} * 3);
    std::uint64_t stride = std::uint64_t{p.width} * ch;
    // Tests before decrementing, so the unsigned counter ends after row 0: height 2 visits rows 1
    // and 0.
    for (std::uint32_t y = p.height; y-- > 0;) {
        const char* row = p.pixels.data() + y * stride;
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const char* px = row + x * ch;
            // Bitmaps store blue, green, red. A fourth channel is skipped, so transparency is
            // lost.
            out += px[2];
            out += px[1];
            out += px[0];
        }
        out.append(padding, '\0');
    }
    return out;
}

util::Status save_loading_image(const std::filesystem::path& game_dir, std::string_view base64) {
    auto pic = decode_png(util::b64_decode(base64));
    if (!pic) return util::fail(pic.error());
    auto bmp = bitmap_of(*pic);
    // A picture without a bitmap counts as success and leaves any earlier file in place.
    if (!bmp) return util::ok();
    (void)util::atomic_write(game_dir / kHookDir / kLoadingBmp, *bmp);
    return util::ok();
}

util::Status save_loading_image_cmd(const std::string& data) {
    auto game_dir = install::resolve_game_dir();
    if (!game_dir) return util::fail(std::string(util::kGameFolderNotFound));
    return save_loading_image(*game_dir, data);
}

}  // namespace game_config
