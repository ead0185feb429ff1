// velto-print-render: shows what the kiosk's receipt printer would print.
//
//   velto-print-render [--scale N] capture.bin out.png
//   velto-print-render --version
//
// capture.bin holds the bytes written to the printer's serial line (for example recorded
// by the simulator's printer model). Each printed page (up to a paper cut) becomes one
// PNG: out.png, out-2.png, out-3.png ... Commands the printer would not understand and
// malformed or truncated commands are listed on standard error with their byte offsets.
// Exit status: 0 when the pages were written, 1 when the capture cannot be read, the
// printer's font cannot be loaded or a PNG cannot be written, 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velto_api.h"
#include "velto_sim/printer_emulator.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: velto-print-render [--scale N] capture.bin out.png\n"
                 "       velto-print-render --version\n");
    return 2;
}

// out.png for the first page, out-2.png, out-3.png ... for the next ones.
std::string page_path(const std::string &first, std::size_t index) {
    if (index == 0) return first;
    std::string stem = first, ext;
    std::size_t dot = first.rfind('.');
    std::size_t slash = first.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        stem = first.substr(0, dot);
        ext = first.substr(dot);
    }
    return stem + "-" + std::to_string(index + 1) + ext;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velto-print-render %s\n", ruva_version());
        return 0;
    }
    int scale = 1;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            char *end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || v < 1 || v > 8) return usage();
            scale = static_cast<int>(v);
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2) return usage();

    // Without its font the Chinese text of every receipt would come out as empty boxes:
    // no picture rather than a wrong one.
    const std::string font_problem = velto_sim::printer_font_problem();
    if (!font_problem.empty()) {
        std::fprintf(stderr, "velto-print-render: %s: Chinese text cannot be drawn\n",
                     font_problem.c_str());
        return 1;
    }

    std::FILE *in = std::fopen(args[0].c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "velto-print-render: cannot read %s: %s\n", args[0].c_str(),
                     std::strerror(errno));
        return 1;
    }
    velto_sim::PrinterEmulator printer;
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) printer.feed(buf, n);
    bool read_error = std::ferror(in) != 0;
    std::fclose(in);
    if (read_error) {
        std::fprintf(stderr, "velto-print-render: error reading %s\n", args[0].c_str());
        return 1;
    }
    printer.finish();

    for (const auto &d : printer.diagnostics()) {
        std::fprintf(stderr, "%s: offset %zu: %s\n", args[0].c_str(), d.offset, d.message.c_str());
    }
    const auto &pages = printer.pages();
    if (pages.empty()) {
        std::fprintf(stderr, "velto-print-render: nothing was printed in %s\n", args[0].c_str());
        return 0;
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string path = page_path(args[1], i);
        std::string error;
        if (!velto_sim::render_page_png(pages[i], path, scale, &error)) {
            std::fprintf(stderr, "velto-print-render: cannot write %s: %s\n", path.c_str(),
                         error.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
