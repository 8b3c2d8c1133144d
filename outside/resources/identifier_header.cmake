# Makes the header of named identifiers from the identifier table (identifiers.txt), so that code
# writes kEventServerRunning and kDebugStartStop instead of their numbers.
#   cmake -DTABLE=identifiers.txt -DHEADER=out/resources/identifiers.h [-DSTAMP=file] -P this
# A row with a sixth cell N gives one constant: kEvent<N> for module qardenevt, kDebug<N> for module
# debug; kDebugAll is every debug bit together. The constants follow the table's order. A malformed
# name, a name in another module, or a name or identifier given twice stops the build. The header is
# rewritten only when its text changes, so an edit of the meanings alone rebuilds nothing.
cmake_minimum_required(VERSION 3.25)

if(NOT TABLE OR NOT HEADER)
  message(FATAL_ERROR "identifier_header.cmake needs -DTABLE=<table> and -DHEADER=<header>")
endif()

file(READ "${TABLE}" table)
# Lines become list entries; a semicolon or bracket of the text would change how a line splits, so
# they are kept apart and given back in the comments.
string(REPLACE ";" "<semicolon>" table "${table}")
string(REPLACE "[" "<open>" table "${table}")
string(REPLACE "]" "<close>" table "${table}")
string(REPLACE "\n" ";" lines "${table}")

set(prefix_qardenevt "kEvent")
set(prefix_debug "kDebug")
set(body "")
set(names "")
set(seen_ids "")
set(debug_all 0)
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REPLACE "|" ";" cells "${line}")
  list(LENGTH cells count)
  if(count EQUAL 5)
    continue()  # a row without a name
  endif()
  if(NOT count EQUAL 6)
    message(FATAL_ERROR "${TABLE}:${line_number}: ${count} cells, not 5 or 6")
  endif()
  list(GET cells 0 module)
  list(GET cells 2 id)
  list(GET cells 4 meaning)
  list(GET cells 5 name)
  foreach(cell module id meaning name)
    string(STRIP "${${cell}}" ${cell})
  endforeach()
  if(NOT name MATCHES "^[A-Z][A-Za-z0-9]*$")
    message(FATAL_ERROR "${TABLE}:${line_number}: \"${name}\" is not a name (letters and digits, "
                        "starting with a capital)")
  endif()
  if(NOT DEFINED prefix_${module})
    message(FATAL_ERROR "${TABLE}:${line_number}: names are given only to rows of qardenevt and "
                        "debug, not ${module}")
  endif()
  if(id MATCHES "^0[xX]([0-9A-Fa-f]+)$")
    string(TOUPPER "${CMAKE_MATCH_1}" digits)
    set(id "0x${digits}")
  elseif(NOT id MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${TABLE}:${line_number}: \"${id}\" is not an identifier")
  endif()
  set(constant "${prefix_${module}}${name}")
  if(constant IN_LIST names)
    message(FATAL_ERROR "${TABLE}:${line_number}: ${constant} is named twice")
  endif()
  math(EXPR value "${id}")
  if("${module}:${value}" IN_LIST seen_ids)
    message(FATAL_ERROR "${TABLE}:${line_number}: ${module} ${id} is named twice")
  endif()
  list(APPEND names "${constant}")
  list(APPEND seen_ids "${module}:${value}")
  if(module STREQUAL "debug")
    math(EXPR debug_all "${debug_all} | ${id}" OUTPUT_FORMAT HEXADECIMAL)
  endif()
  string(REPLACE "<semicolon>" ";" meaning "${meaning}")
  string(REPLACE "<open>" "[" meaning "${meaning}")
  string(REPLACE "<close>" "]" meaning "${meaning}")
  string(APPEND body "// ${meaning}\ninline constexpr std::uint32_t ${constant} = ${id};\n")
endforeach()

if(debug_all)
  string(TOUPPER "${debug_all}" debug_all)
  string(REPLACE "0X" "0x" debug_all "${debug_all}")
  string(APPEND body "// every bit of the debug mask\ninline constexpr std::uint32_t kDebugAll = ${debug_all};\n")
endif()

string(CONCAT text "// Made by the build from outside/resources/identifiers.txt with\n"
         "// outside/resources/identifier_header.cmake: the named event identifiers and debug-mask bits.\n"
         "// Do not edit; add or rename in the table.\n"
         "#pragma once\n\n#include <cstdint>\n\n${body}")
set(written "")
if(EXISTS "${HEADER}")
  file(READ "${HEADER}" written)
endif()
if(NOT written STREQUAL text)
  file(WRITE "${HEADER}" "${text}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
