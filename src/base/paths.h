// Where the library keeps its files. Internal to the library.
#ifndef VELTO_SRC_BASE_PATHS_H
#define VELTO_SRC_BASE_PATHS_H

#include <cstddef>

namespace velto {

// The data root: /lpr_data, or the directory named by VELTO_DATA_ROOT when that is set
// and not empty. Every file path of the library is derived from it.
const char *data_root();

// Writes "<data root>/<relative>" into out. Returns false (out holds an empty string)
// when the result would not fit in size characters.
bool data_path(char *out, std::size_t size, const char *relative);

// fsyncs the folder dir (its entries), so that a file renamed into it survives a power
// cut, not only the process. Quiet on failure: the file itself is already written.
void sync_folder(const char *dir);

}  // namespace velto

#endif
