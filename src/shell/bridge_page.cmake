# Makes the bridge's page script part of the program: a .cpp holding the file's bytes as they are,
# every byte escaped, so that no text in the script can end the literal or change on the way.
#   cmake -DSCRIPT=<the .js file> -DOUT=<the .cpp to write> -P bridge_page.cmake
get_filename_component(name "${SCRIPT}" NAME)
file(READ "${SCRIPT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
set(lines "")
# 32 bytes a line, each line a literal of its own; adjacent literals are one string.
foreach(at RANGE 0 ${digits} 64)
  string(SUBSTRING "${hex}" ${at} 64 chunk)
  if(chunk STREQUAL "")
    break()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
  string(APPEND lines "    \"${chunk}\"\n")
endforeach()
if(lines STREQUAL "")
  set(lines "    \"\"\n")
endif()
file(WRITE "${OUT}"
  "// Generated at build time from src/shell/${name}; edit that file instead.\n"
  "#include \"shell/bridge_internal.hpp\"\n"
  "\n"
  "namespace qd::shell {\n"
  "\n"
  "const std::string_view bridge_page_script(\n"
  "${lines}"
  "    , ${size});\n"
  "\n"
  "}  // namespace qd::shell\n")
