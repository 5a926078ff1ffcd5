# Cross-build for 64-bit Windows with MinGW-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DIVOR_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${DIVOR_MINGW_TRIPLE}-gcc-posix ${DIVOR_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DIVOR_MINGW_TRIPLE}-g++-posix ${DIVOR_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DIVOR_MINGW_TRIPLE}-windres)
find_program(DIVOR_MINGW_DLLTOOL NAMES ${DIVOR_MINGW_TRIPLE}-dlltool)
find_program(DIVOR_MINGW_OBJDUMP NAMES ${DIVOR_MINGW_TRIPLE}-objdump)
find_program(DIVOR_MINGW_NM NAMES ${DIVOR_MINGW_TRIPLE}-nm)

set(CMAKE_FIND_ROOT_PATH /usr/${DIVOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compilers for 64-bit Windows do not keep the stack 32-byte aligned for
# spilled 256-bit registers, and emit aligned moves for them. The assembler
# option (binutils 2.38 and later) turns every aligned vector move into an
# unaligned one, which is as fast on aligned data, so the AVX2 code (the
# bitsliced DES path) is safe; DIVOR_UNALIGNED_VECTOR_MOVES tells the sources.
find_program(DIVOR_MINGW_AS NAMES ${DIVOR_MINGW_TRIPLE}-as)
if(DIVOR_MINGW_AS)
  execute_process(COMMAND ${DIVOR_MINGW_AS} --version OUTPUT_VARIABLE divor_as_version
                  ERROR_QUIET)
  if(divor_as_version MATCHES "GNU assembler[^\n]* ([0-9]+\\.[0-9]+)")
    if(CMAKE_MATCH_1 VERSION_GREATER_EQUAL 2.38)
      set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DDIVOR_UNALIGNED_VECTOR_MOVES=1")
      set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DDIVOR_UNALIGNED_VECTOR_MOVES=1")
    endif()
  endif()
endif()
