// Draws a printed page of the emulated receipt printer into a PNG file with cairo.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "printer_layout.h"
#include "qr_symbol.h"
#include "velto_sim/printer_emulator.h"

namespace velto_sim {

namespace {

// Glyphs stand a sixth of the cell's height (4 dots in a 24-dot cell) above the cell's
// bottom edge so that descenders stay inside the cell.
constexpr int kDescentPart = 6;
// The CJK font Debian ships in fonts-wqy-zenhei; its monospaced face (index 1 of the
// collection) keeps single-byte characters at half the width of Chinese ones, as on the
// printer. VELTO_PRINT_FONT may name another font file (its first face is used).
constexpr const char *kFontFile = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
constexpr long kFontFace = 1;
constexpr const char *kFontFamily = "WenQuanYi Zen Hei Mono";  // fallback through fontconfig

// The font is loaded once per process and kept for its life (FreeType faces are costly
// to open; cairo locks the face around each use, so threads may share it). Bold has no
// face of its own (cairo hands out one face per FreeType face, so a synthesized bold one
// would embolden every text): bold glyphs are struck twice, as the printer does.
struct PrinterFont {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    cairo_font_face_t *regular = nullptr;
    std::string problem;  // why face is null
};

const PrinterFont &printer_font() {
    static const PrinterFont font = [] {
        PrinterFont f;
        const char *env = std::getenv("VELTO_PRINT_FONT");
        const char *file = env != nullptr && *env != '\0' ? env : kFontFile;
        long index = env != nullptr && *env != '\0' ? 0 : kFontFace;
        if (FT_Init_FreeType(&f.library) != 0) {
            f.problem = "FreeType cannot start";
            return f;
        }
        if (FT_New_Face(f.library, file, index, &f.face) != 0) {
            f.face = nullptr;
            f.problem = std::string("cannot load the printer's font ") + file +
                        (file == kFontFile ? " (package fonts-wqy-zenhei)"
                                           : " (named by VELTO_PRINT_FONT)");
            return f;
        }
        f.regular = cairo_ft_font_face_create_for_ft_face(f.face, 0);
        return f;
    }();
    return font;
}
constexpr int kBottomMargin = 16;  // paper fed past the last line before the cut

// Byte length of the UTF-8 sequence that starts with c.
std::size_t utf8_len(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

// A filled rectangle with whole-dot edges.
void fill_box(cairo_t *cr, int x, int y, int w, int h) {
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    cairo_restore(cr);
}

// One glyph standing on the bottom edge of its cell (cell_w x cell_h dots before the
// multipliers). The font's em is one cell high and two cells wide: scaled to the cell,
// which leaves Font A and Big5 glyphs at their size and narrows Font B ones.
void draw_glyph(cairo_t *cr, const PrintedText &t, const char *glyph, double x, int cell_w,
                int cell_h) {
    cairo_save(cr);
    cairo_translate(cr, t.x + x, t.baseline - cell_h / kDescentPart * t.height_mult);
    cairo_scale(cr, 2.0 * cell_w / cell_h * t.width_mult, t.height_mult);
    cairo_set_font_size(cr, cell_h);
    cairo_move_to(cr, 0, 0);
    cairo_show_text(cr, glyph);
    cairo_restore(cr);
}

void draw_text(cairo_t *cr, const PrintedText &t) {
    const PrinterFont &font = printer_font();
    if (font.face != nullptr) {
        cairo_set_font_face(cr, font.regular);
    } else {
        cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    }
    cairo_save(cr);
    if (t.reverse) {
        fill_box(cr, t.x, t.baseline - t.height, t.width, t.height);
        cairo_set_source_rgb(cr, 1, 1, 1);
    }
    // One glyph per cell: ASCII and code-table characters take one cell, Big5 ones two.
    const bool font_b = t.font == 'B';
    double x = 0;
    std::size_t i = 0;
    while (i < t.text.size()) {
        std::size_t n =
            std::min(utf8_len(static_cast<unsigned char>(t.text[i])), t.text.size() - i);
        char glyph[8] = {};
        std::memcpy(glyph, t.text.data() + i, n);
        const int cells = n == 1 || !t.kanji ? 1 : 2;
        const int cell_w = cells == 2 ? kCellWidth : font_b ? kFontBWidth : kCellWidth;
        const int cell_h = cells == 1 && font_b ? kFontBHeight : kCellHeight;
        if (glyph[0] != ' ') {
            draw_glyph(cr, t, glyph, x, cell_w, cell_h);
            // Bold: struck again one dot of the character pattern to the right (a
            // double-width pattern's dots are two dots wide), as the printer's head does.
            if (t.bold) draw_glyph(cr, t, glyph, x + t.width_mult, cell_w, cell_h);
        }
        x += cells * cell_w * t.width_mult;
        i += n;
    }
    // Underline: the bottom rows of the cells, the whole run wide.
    if (t.underline > 0) fill_box(cr, t.x, t.baseline - t.underline, t.width, t.underline);
    cairo_restore(cr);
}

void draw_code39(cairo_t *cr, const PrintedBarcode &b) {
    if (b.width == 0) return;  // data the symbology cannot carry: nothing printed
    const int narrow = b.module;
    const int wide = code39_wide(b.module);
    const std::string symbol = "*" + b.data + "*";
    int x = b.x;
    for (char ch : symbol) {
        const char *pattern = code39_pattern(ch);
        if (pattern == nullptr) return;
        for (int e = 0; e < 9; ++e) {
            int w = pattern[e] == '1' ? wide : narrow;
            if (e % 2 == 0) cairo_rectangle(cr, x, b.y, w, b.height);
            x += w;
        }
        x += narrow;  // gap between characters
    }
    cairo_fill(cr);
    if (b.hri != 0) {
        PrintedText t;
        t.text = b.data;
        t.x = b.x + std::max(0, (b.width - static_cast<int>(b.data.size()) * kCellWidth) / 2);
        if (b.hri & 1) {
            t.baseline = b.y - 2;
            draw_text(cr, t);
        }
        if (b.hri & 2) {
            t.baseline = b.y + b.height + 2 + kCellHeight;
            draw_text(cr, t);
        }
    }
}

void draw_qr(cairo_t *cr, const PrintedQr &q) {
    if (q.size == 0) return;
    const QrSymbol code = qr_encode(q.data, q.ecc);
    if (code == nullptr) return;
    for (int r = 0; r < code->width; ++r) {
        for (int c = 0; c < code->width; ++c) {
            if (code->data[r * code->width + c] & 1) {
                cairo_rectangle(cr, q.x + c * q.module, q.y + r * q.module, q.module, q.module);
            }
        }
    }
    cairo_fill(cr);
}

}  // namespace

std::string printer_font_problem() {
    return printer_font().problem;
}

bool render_page_png(const PrintedPage &page, const std::string &path, int scale,
                     std::string *error) {
    scale = std::clamp(scale, 1, 8);
    const int width = std::max(1, page.width);
    const int height =
        std::clamp(page.height + kBottomMargin, 1, PrinterEmulator::kMaxPageHeight + kBottomMargin);
    cairo_surface_t *surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, width * scale, height * scale);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        if (error != nullptr) *error = cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_t *cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);

    for (const auto &t : page.texts) draw_text(cr, t);
    // Bars and modules are whole dots: no smoothing at their edges, so scanners see the
    // same sharp edges a thermal head prints.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (const auto &b : page.barcodes) {
        if (b.symbology == 4) draw_code39(cr, b);
    }
    for (const auto &q : page.qrcodes) draw_qr(cr, q);

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
        if (error != nullptr) *error = cairo_status_to_string(st);
        return false;
    }
    return true;
}

}  // namespace velto_sim
