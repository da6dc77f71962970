# Project-wide compile settings, applied through one interface target so that
# every library, tool and test is built the same way.
add_library(delvano_options INTERFACE)
target_compile_options(delvano_options INTERFACE -Wall -Wextra -Wpedantic)
if(DELVANO_WERROR)
  target_compile_options(delvano_options INTERFACE -Werror)
endif()

if(DELVANO_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(DELVANO_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT DELVANO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DELVANO_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(DEFINED _san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

if(DELVANO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DELVANO_FUZZ needs clang (CXX=clang++)")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Several checkouts and build types compile the same sources; a compiler cache
# makes their rebuilds cheap where one is installed.
find_program(DELVANO_CCACHE ccache)
if(DELVANO_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${DELVANO_CCACHE})
endif()
