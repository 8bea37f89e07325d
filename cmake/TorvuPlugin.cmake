# torvu_add_plugin(<name> SOURCES <src>... EXPORTS <symbol>...)
#
# One of this project's plugins: the module zq_plugin_add_module builds
# (name, exact floats, hidden symbols, the listed exports, C runtime only),
# with the sine table of support/ compiled in, built for the x86-64
# baseline at -O2 and without unwind tables.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/ZqPluginHelpers.cmake)

function(torvu_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;EXPORTS" ${ARGN})
  zq_plugin_add_module(${name} SOURCES ${P_SOURCES} EXPORTS ${P_EXPORTS})
  target_link_libraries(${name} PRIVATE torvu::support)
  # -fschedule-insns -fsched-pressure: scheduling before register
  # allocation interleaves the independent halves of the vector math (a few
  # percent on the render loops); it never changes what is computed. They
  # are g++'s (clang builds the plugins for the real-time check).
  target_compile_options(${name} PRIVATE -O2
    "$<$<CXX_COMPILER_ID:GNU>:-fschedule-insns;-fsched-pressure>"
    -fno-asynchronous-unwind-tables -Wall -Wextra)
endfunction()
