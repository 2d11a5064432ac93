# codec_core_test(NAME SOURCES...): a test of the program's own code, built from driver/, unpack/
# and codec/ sources (no main) with the address and undefined-behaviour sanitizers, against the
# real platform and codec manager; the codec module is built first.
function(codec_core_test name)
  file(GLOB core CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/driver/*.cpp ${CMAKE_SOURCE_DIR}/unpack/*.cpp ${CMAKE_SOURCE_DIR}/codec/*.cpp)
  list(REMOVE_ITEM core ${CMAKE_SOURCE_DIR}/driver/main.cpp)
  halvex_gtest(${name} SOURCES ${ARGN} ${core}
    ${CMAKE_SOURCE_DIR}/tests/common/codec_test_drivers.cpp
    ${CMAKE_SOURCE_DIR}/tests/common/codec_test_files.cpp
    LIBS hx_acm hx_win32 hx_version)
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/driver ${CMAKE_SOURCE_DIR}/unpack ${CMAKE_SOURCE_DIR}/codec
    ${CMAKE_SOURCE_DIR}/l3codec)
  target_compile_options(${name} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  if(TARGET l3codec)
    add_dependencies(${name} l3codec)
  endif()
endfunction()
