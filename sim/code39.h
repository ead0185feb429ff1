// CODE39, the one bar code symbology the emulated printer draws: its symbol widths and
// the check of the data a GS k command carries. The symbol table itself is public
// (code39_pattern, code39_wide in velto_sim/printer_emulator.h). Internal to velto_sim.
#ifndef VELTO_SIM_CODE39_H
#define VELTO_SIM_CODE39_H

#include <cstddef>
#include <string>

namespace velto_sim {

// Width in dots of a CODE39 symbol of `chars` characters (start and stop included) at a
// GS w module width: 3 wide and 6 narrow elements a character, one narrow gap between
// characters.
int code39_width(std::size_t chars, int module);

// The characters the bars carry for GS k data: the printer supplies the start and stop
// characters, and data that already carries them is taken as it is. False when the data
// is empty or holds a character CODE39 cannot carry (a '*' inside included).
bool code39_symbol_data(const std::string &data, std::string *core);

}  // namespace velto_sim

#endif
