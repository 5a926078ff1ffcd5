# Fuzz targets (clang, libFuzzer): one executable per fuzz/*.cpp.
#
# Everything a target links is built with the fuzzer's coverage
# instrumentation and the address and undefined-behaviour sanitizers: the
# library, the virtual reader and the command-line parsing code, not only the
# harness, so that the fuzzer sees (and the sanitizers check) the code under
# test. scripts/fuzz.sh configures and runs this build.

if(NOT DIVOR_BUILD_FUZZ OR WIN32)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()

# DIVOR_FUZZ_COVERAGE builds the same targets for a coverage report instead
# (scripts/fuzz-coverage.sh): source-based coverage, no sanitizers.
option(DIVOR_FUZZ_COVERAGE "Fuzz targets with source-based coverage, no sanitizers" OFF)
if(DIVOR_FUZZ_COVERAGE)
  set(DIVOR_FUZZ_FLAGS -fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping -g)
  set(DIVOR_FUZZ_LINK_FLAGS -fsanitize=fuzzer -fprofile-instr-generate)
else()
  set(DIVOR_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                       -fno-omit-frame-pointer -g)
  set(DIVOR_FUZZ_LINK_FLAGS -fsanitize=fuzzer,address,undefined)
endif()
# The library's own warnings stay on; under clang they are reported but do
# not stop the fuzz build, whose compiler differs from the one CI's suites
# hold the code to.
set(DIVOR_FUZZ_LIBRARY_FLAGS ${DIVOR_FUZZ_FLAGS} -Wno-error)

# divor_objects holds the library's compiled sources; divor_static only
# archives them, so the flags go on the objects.
foreach(target divor_objects divor_sim divor_pcsc divor_apdu)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE ${DIVOR_FUZZ_LIBRARY_FLAGS})
  endif()
endforeach()

# The shared objects built from them (the library, the PC/SC driver) take the
# sanitizers' runtime from the program that loads them, as it alone links it:
# their link may leave those symbols undefined.
foreach(target divor ifd-divor)
  if(TARGET ${target})
    target_link_options(${target} PRIVATE -Wl,-z,undefs)
  endif()
endforeach()

# The command-line tool's parsing and its session (the reader it opens, the
# card image it loads and saves), without its main().
add_library(divor_fuzz_cli OBJECT ${PROJECT_SOURCE_DIR}/cli/parse.cpp
                                  ${PROJECT_SOURCE_DIR}/cli/tool.cpp
                                  ${PROJECT_SOURCE_DIR}/cli/hexdump.cpp
                                  ${PROJECT_SOURCE_DIR}/cli/memory_types.cpp
                                  ${PROJECT_SOURCE_DIR}/cli/ports.cpp
                                  ${PROJECT_SOURCE_DIR}/cli/session.cpp
                                  ${PROJECT_SOURCE_DIR}/cli/status_text.cpp)
target_include_directories(divor_fuzz_cli PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(divor_fuzz_cli PRIVATE ${DIVOR_FUZZ_LIBRARY_FLAGS})
target_link_libraries(divor_fuzz_cli PUBLIC divor_static divor_sim)

set(DIVOR_FUZZ_TARGETS "")
set(DIVOR_FUZZ_SOURCES
    ${PROJECT_SOURCE_DIR}/fuzz/card_image_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/cli_parse_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/contact_script_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/hex_text_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/memcard_answer_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/reader_answer_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/t0_long_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/tool_image_fuzz.cpp)
if(TARGET divor_pcsc)
  list(APPEND DIVOR_FUZZ_SOURCES ${PROJECT_SOURCE_DIR}/fuzz/pcsc_transmit_fuzz.cpp)
elseif(EXISTS ${PROJECT_SOURCE_DIR}/fuzz/pcsc_transmit_fuzz.cpp)
  message(FATAL_ERROR "the PC/SC fuzz target needs ifdhandler.h (install libpcsclite-dev)")
endif()
foreach(src ${DIVOR_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${DIVOR_WARNINGS} ${DIVOR_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${DIVOR_FUZZ_LINK_FLAGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                                             ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE divor_fuzz_cli divor_apdu divor_static divor_sim)
  list(APPEND DIVOR_FUZZ_TARGETS ${name})
endforeach()

# The PC/SC driver's target links the driver's objects, the same that make
# up the shared object pcscd loads, over the instrumented library: so the
# driver is covered and checked as the library is (a dlopen of the shared
# object would bring a second, separate copy of the library).
if(TARGET pcsc_transmit_fuzz)
  target_sources(pcsc_transmit_fuzz PRIVATE $<TARGET_OBJECTS:divor_pcsc>)
  target_include_directories(pcsc_transmit_fuzz SYSTEM PRIVATE ${DIVOR_PCSC_INCLUDE_DIR})
endif()

# `cmake --build DIR --target fuzz` builds every target.
add_custom_target(fuzz DEPENDS ${DIVOR_FUZZ_TARGETS})
