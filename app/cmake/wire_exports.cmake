# Turns the core library's export table into the application's list of
# operations (cmake -P): one X(<shape>, <name>) entry per export, so the typed
# client binds exactly the exports the table names, with the signatures of
# the header made from the same table. Inputs: TABLE, OUT.
file(STRINGS "${TABLE}" table_lines)
set(entries "")
foreach(line IN LISTS table_lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^(sync|async|stream)[ \t]+([A-Za-z_][A-Za-z_0-9]*)[ \t]")
    message(FATAL_ERROR "exports table: cannot read the line: ${line}")
  endif()
  string(APPEND entries "  X(${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}) \\\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Made by app/cmake/wire_exports.cmake from the core library's export table; do not edit.\n#pragma once\n#define ZELK_WIRE_EXPORTS(X) \\\n${entries}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
