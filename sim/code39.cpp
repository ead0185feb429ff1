// CODE39 symbol table and widths. See code39.h and velto_sim/printer_emulator.h.
#include "code39.h"

#include "velto_sim/printer_emulator.h"

namespace velto_sim {

namespace {

// CODE39 symbol table: for each character the widths of its 9 elements (5 bars and 4
// spaces, alternating, bar first), 1 = wide.
struct Code39Entry {
    char c;
    const char *pattern;
};
constexpr Code39Entry kCode39[] = {
    {'0', "000110100"}, {'1', "100100001"}, {'2', "001100001"}, {'3', "101100000"},
    {'4', "000110001"}, {'5', "100110000"}, {'6', "001110000"}, {'7', "000100101"},
    {'8', "100100100"}, {'9', "001100100"}, {'A', "100001001"}, {'B', "001001001"},
    {'C', "101001000"}, {'D', "000011001"}, {'E', "100011000"}, {'F', "001011000"},
    {'G', "000001101"}, {'H', "100001100"}, {'I', "001001100"}, {'J', "000011100"},
    {'K', "100000011"}, {'L', "001000011"}, {'M', "101000010"}, {'N', "000010011"},
    {'O', "100010010"}, {'P', "001010010"}, {'Q', "000000111"}, {'R', "100000110"},
    {'S', "001000110"}, {'T', "000010110"}, {'U', "110000001"}, {'V', "011000001"},
    {'W', "111000000"}, {'X', "010010001"}, {'Y', "110010000"}, {'Z', "011010000"},
    {'-', "010000101"}, {'.', "110000100"}, {' ', "011000100"}, {'$', "010101000"},
    {'/', "010100010"}, {'+', "010001010"}, {'%', "000101010"}, {'*', "010010100"},
};

}  // namespace

// The printer's ratio table for the two-width symbologies; module 1 is this printer's
// extension (1 and 3 dots).
int code39_wide(int module) {
    static constexpr int kWide[] = {0, 3, 5, 8, 10, 13, 15};
    return (module >= 1 && module <= 6) ? kWide[module] : module * 5 / 2;
}

const char *code39_pattern(char c) {
    for (const auto &e : kCode39) {
        if (e.c == c) return e.pattern;
    }
    return nullptr;
}

int code39_width(std::size_t chars, int module) {
    if (chars == 0) return 0;
    int per_char = 3 * code39_wide(module) + 6 * module;
    return static_cast<int>(chars) * per_char + static_cast<int>(chars - 1) * module;
}

bool code39_symbol_data(const std::string &data, std::string *core) {
    std::string c = data;
    if (c.size() >= 2 && c.front() == '*' && c.back() == '*') c = c.substr(1, c.size() - 2);
    bool valid = !c.empty();
    for (char ch : c) {
        if (ch == '*' || code39_pattern(ch) == nullptr) valid = false;
    }
    if (valid) *core = std::move(c);
    return valid;
}

}  // namespace velto_sim
