# Writes OUT, a C++ source holding the front panel's page files (index.html, panel.css,
# panel.js in DIR) as byte arrays, so that velto-kiosk serves its page with no files
# beside it.   cmake -DDIR=<panel dir> -DOUT=<file.cpp> -P embed.cmake
set(assets
  "index.html|/index.html|text/html"
  "panel.css|/panel.css|text/css"
  "panel.js|/panel.js|text/javascript")
set(body "// Generated from tools/kiosk/panel/ by embed.cmake; do not edit.\n")
string(APPEND body "#include <cstddef>\n\nnamespace kiosk {\n\n")
string(APPEND body "struct PanelAsset {\n    const char *path;\n    const char *type;\n")
string(APPEND body "    const unsigned char *data;\n    std::size_t size;\n};\n\n")
set(table "")
set(i 0)
foreach(a IN LISTS assets)
  string(REPLACE "|" ";" parts "${a}")
  list(GET parts 0 file)
  list(GET parts 1 path)
  list(GET parts 2 type)
  file(READ "${DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){20})" "\\1\n" bytes "${bytes}")
  string(APPEND body "static const unsigned char asset${i}[] = {\n${bytes}};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", asset${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\nextern const PanelAsset kPanelAssets[];\nextern const std::size_t kPanelAssetCount;\n")
string(APPEND body "const PanelAsset kPanelAssets[] = {\n${table}};\n")
string(APPEND body "const std::size_t kPanelAssetCount = ${i};\n\n}  // namespace kiosk\n")
file(WRITE "${OUT}" "${body}")
