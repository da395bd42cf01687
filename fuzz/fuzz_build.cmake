# The fuzz build (-DKORVU_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16): every
# library with libFuzzer's coverage and ASan+UBSan, the fuzz targets linked
# with libFuzzer, and no tests or benchmarks (GoogleTest and Google Benchmark
# are built with g++).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KORVU_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-16)")
endif()
if(NOT KORVU_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVU_FUZZ brings ASan+UBSan of its own: leave KORVU_SANITIZE empty")
endif()
set(KORVU_BUILD_TESTS OFF)
set(KORVU_BUILD_BENCHMARKS OFF)
# libstdc++ 12 offers <expected> only when __cpp_concepts is 202002L, which
# clang before 19 does not claim although it compiles the code.
add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
