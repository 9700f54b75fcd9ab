# Makes the message template from the sources: every literal passed to
# translate(), marked as a C format string like the printf calls it feeds,
# and every literal marked with N_() where it stands (in a table) and
# translated where it is shown.
# References name the file only, so moving code around leaves the template
# as it is; only a changed, added or removed message changes it.
#
#   cmake -DSOURCE_DIR=<top of the tree> -DOUTPUT=<file> -P template.cmake
#       writes the template to OUTPUT
#   cmake -DSOURCE_DIR=<top> -DOUTPUT=<scratch file> -DCOMPARE=<file> -P template.cmake
#       fails unless COMPARE equals the fresh template, ignoring the
#       creation date in its header
find_program(XGETTEXT xgettext REQUIRED)

# The programs' own sources, not their tests; relative names keep the
# references in the template independent of where the tree is checked out.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/*.cc" "${SOURCE_DIR}/*.h")
list(FILTER sources EXCLUDE REGEX "(^|/)(tests|testing|build[^/]*)/")
list(SORT sources)

file(READ "${SOURCE_DIR}/CMakeLists.txt" top_level)
string(REGEX MATCH "project\\(ferrule VERSION ([0-9.]+)" _ "${top_level}")
set(version "${CMAKE_MATCH_1}")

execute_process(
  COMMAND "${XGETTEXT}" --language=C++ --from-code=UTF-8
          --keyword= --keyword=translate --flag=translate:1:c-format --keyword=N_
          --add-comments=TRANSLATORS: --package-name=ferrule
          "--package-version=${version}" --add-location=file
          --output=${OUTPUT} ${sources}
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE status
  ERROR_VARIABLE diagnostics)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext failed:\n${diagnostics}")
endif()
file(READ "${OUTPUT}" template)
string(REPLACE "SOME DESCRIPTIVE TITLE." "Messages of the ferrule toolkit."
       template "${template}")
file(WRITE "${OUTPUT}" "${template}")

if(DEFINED COMPARE)
  file(READ "${OUTPUT}" fresh)
  file(READ "${COMPARE}" committed)
  set(date_line "\"POT-Creation-Date: [^\"]*\"\n")
  string(REGEX REPLACE "${date_line}" "" fresh "${fresh}")
  string(REGEX REPLACE "${date_line}" "" committed "${committed}")
  if(NOT fresh STREQUAL committed)
    message(FATAL_ERROR "${COMPARE} is out of date: "
            "run 'cmake --build <build directory> --target pot' and commit it")
  endif()
endif()
