# Hardening tests in the normal build. Include from tests/CMakeLists.txt
# (after GTest, ZLIB, JPEG and RK_SHARED_DIR are set up):
#
#   include(${PROJECT_SOURCE_DIR}/fuzz/replay.cmake)
#
# 1. One CTest test per fuzz target, replay_<target>: the target's source
#    linked with replay_main.cpp instead of libFuzzer feeds it every stored
#    seed (fuzz/seeds/<target>) and every regression input
#    (fuzz/regressions/<target>); the PNG decoder also gets the shared PNG
#    suite when it is there. A regression input of a finding that is
#    reported but not fixed yet fails its test; -DRK_FUZZ_IGNORE=id,id (the
#    ids of FUZZ_CHECK_ID in the targets) skips those checks meanwhile.
# 2. With -DRK_ALLOC_FAIL=ON: the library built a second time with every
#    malloc, calloc, realloc and strdup counted and failable (alloc_fail.h
#    force-included), and the test alloc_fail_sweep, a bounded sweep over
#    small stored inputs (failing allocation 1, 2, ... of each entry point).
#    Leaks are caught by LeakSanitizer in the sanitizer build.

set(RK_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_rk_root ${RK_FUZZ_DIR}/.. ABSOLUTE)
include(${RK_FUZZ_DIR}/targets.cmake)

foreach(_t ${RK_FUZZ_TARGETS})
  add_executable(replay_${_t} ${RK_FUZZ_DIR}/targets/${_t}.cpp ${RK_FUZZ_DIR}/replay_main.cpp)
  target_include_directories(replay_${_t} PRIVATE ${RK_FUZZ_DIR})
  target_link_libraries(replay_${_t} PRIVATE rk_pdfcompress_static ZLIB::ZLIB JPEG::JPEG)
  if(_t IN_LIST RK_FUZZ_NEEDS_PREVIOUS_INFLATE)
    target_sources(replay_${_t} PRIVATE ${_rk_root}/tests/unit/inflate_previous.cpp)
  endif()
  if(_t IN_LIST RK_FUZZ_NEEDS_PNG)
    target_sources(replay_${_t} PRIVATE ${_rk_root}/tests/unit/png_oracle.cpp)
    target_include_directories(replay_${_t} PRIVATE ${_rk_root}/tests/unit)
    target_link_libraries(replay_${_t} PRIVATE PNG::PNG)
  endif()
  set(_inputs ${RK_FUZZ_DIR}/seeds/${_t} ${RK_FUZZ_DIR}/regressions/${_t})
  if(_t STREQUAL "fuzz_png_decode")
    list(APPEND _inputs ${RK_SHARED_DIR}/pngsuite)
  endif()
  add_test(NAME replay_${_t} COMMAND replay_${_t} ${_inputs})
  set_tests_properties(replay_${_t} PROPERTIES TIMEOUT 300)
  if(RK_FUZZ_IGNORE)
    set_tests_properties(replay_${_t} PROPERTIES ENVIRONMENT "FUZZ_IGNORE=${RK_FUZZ_IGNORE}")
  endif()
endforeach()

if(RK_ALLOC_FAIL)
  file(GLOB _rk_af_sources CONFIGURE_DEPENDS
    ${_rk_root}/compress/*.cpp ${_rk_root}/reader/*.cpp ${_rk_root}/codecs/*.cpp
    ${_rk_root}/serializer/*.cpp ${_rk_root}/parallel/*.cpp)
  add_library(rk_alloc_fail_static STATIC ${_rk_af_sources} ${RK_FUZZ_DIR}/alloc_fail.cpp)
  target_include_directories(rk_alloc_fail_static PUBLIC
    ${_rk_root}/include ${_rk_root} ${RK_FUZZ_DIR})
  target_compile_definitions(rk_alloc_fail_static PRIVATE RK_PDFCOMPRESS_BUILD)
  target_compile_options(rk_alloc_fail_static PRIVATE -include ${RK_FUZZ_DIR}/alloc_fail.h)
  find_package(Threads REQUIRED)
  target_link_libraries(rk_alloc_fail_static PUBLIC m Threads::Threads)

  add_executable(alloc_fail_driver ${RK_FUZZ_DIR}/alloc_fail_driver.cpp)
  target_link_libraries(alloc_fail_driver PRIVATE rk_alloc_fail_static ZLIB::ZLIB)

  set(_s ${RK_FUZZ_DIR}/seeds)
  add_test(NAME alloc_fail_sweep COMMAND alloc_fail_driver --levels 0,2 --max-n 3000
    ${_s}/fuzz_load/hand_image.pdf
    ${_s}/fuzz_load/hand_dct.pdf
    ${_s}/fuzz_load/annotated_pdf.pdf
    ${_s}/fuzz_load/minimal-document.pdf
    ${_s}/fuzz_jpeg_decode/rgb420_restart_40x40.jpg
    ${_s}/fuzz_png_decode/small_gray.png
    ${_s}/fuzz_lzw/text.lzw
    ${_s}/fuzz_deflate_roundtrip/text)
  set_tests_properties(alloc_fail_sweep PROPERTIES TIMEOUT 300)
endif()
