# Writes the examples in the public headers' comments into one GoogleTest
# translation unit, so that an example that no longer compiles, or fails when
# run, fails the build or the test.
#
# An example is the block after a line "// Example (a test compiles and runs it):":
# its code lines are the comment lines indented by three spaces, up to the
# first comment line that is not, or the end of the comment. Each becomes a
# function that sees the names of tests/header_examples/context.h (report,
# sample, paths, ...) and returns 0 unless the example returns otherwise.
# A header whose comments say "Example:" without the marker fails the build,
# so no example is left out unnoticed.
#
# cmake -DINCLUDE_DIR=<include> -DOUTPUT=<file.cpp> -P extract.cmake
cmake_minimum_required(VERSION 3.25)

set(marker "// Example (a test compiles and runs it):")
file(GLOB_RECURSE headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/korvel/*.h)
list(SORT headers)

# Characters that CMake lists would take apart, kept aside while splitting lines.
string(ASCII 1 kSemicolon)
string(ASCII 2 kOpen)
string(ASCII 3 kClose)
string(ASCII 4 kBackslash)

set(includes "")
set(functions "")
set(tests "")
foreach(header IN LISTS headers)
  file(READ ${INCLUDE_DIR}/${header} text)
  string(REPLACE "\\" "${kBackslash}" text "${text}")
  string(REPLACE ";" "${kSemicolon}" text "${text}")
  string(REPLACE "[" "${kOpen}" text "${text}")
  string(REPLACE "]" "${kClose}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  # korvel/profile/query.h -> profile_query
  string(REGEX REPLACE "^korvel/(.*)\\.h$" "\\1" name "${header}")
  string(REPLACE "/" "_" name "${name}")

  set(state outside)  # outside, blank (just after the marker), code
  set(number 0)
  set(count 0)
  set(body "")
  # The line after the last one ends the last example too.
  list(APPEND lines "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT state STREQUAL "outside")
      if(line MATCHES "^//   (.*)$")
        set(state code)
        string(APPEND body "#line ${number} \"${INCLUDE_DIR}/${header}\"\n    ${CMAKE_MATCH_1}\n")
        continue()
      elseif(line STREQUAL "//")
        continue()  # blank comment lines before or within the code
      endif()
      if(body STREQUAL "")
        message(FATAL_ERROR "${INCLUDE_DIR}/${header}:${number}: the example has no code lines")
      endif()
      math(EXPR count "${count} + 1")
      set(function "example_${name}_${count}")
      string(APPEND functions "int ${function}(korvel_test::ExampleContext& context) {\n"
                              "  KORVEL_EXAMPLE_NAMES(context)\n  {\n${body}  }\n  return 0;\n}\n\n")
      string(APPEND tests "TEST_F(HeaderExample, ${name}_${count}) { EXPECT_EQ(${function}(context_), 0); }\n")
      if(count EQUAL 1)
        string(APPEND includes "#include \"${header}\"\n")
      endif()
      set(state outside)
      set(body "")
    endif()
    if(line STREQUAL marker)
      set(state blank)
    elseif(line MATCHES "^//.*Example:")
      message(FATAL_ERROR "${INCLUDE_DIR}/${header}:${number}: an example without the marker \"${marker}\"")
    endif()
  endforeach()
endforeach()

string(CONCAT source "// Generated from the public headers' examples by tests/header_examples/extract.cmake.\n"
           "${includes}\n#include \"header_examples/context.h\"\n\nnamespace {\n\n${functions}}  // namespace\n\n${tests}")
string(REPLACE "${kBackslash}" "\\" source "${source}")
string(REPLACE "${kSemicolon}" ";" source "${source}")
string(REPLACE "${kOpen}" "[" source "${source}")
string(REPLACE "${kClose}" "]" source "${source}")
# Rewritten only when it changes, so an edit elsewhere in a header rebuilds nothing.
file(WRITE ${OUTPUT}.new "${source}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
