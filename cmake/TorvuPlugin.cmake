# torvu_add_plugin(<name> SOURCES <src>... EXPORTS <symbol>...)
#
# A plugin is a MODULE library named exactly <name>.so / <name>.dll, built
# for the x86-64 baseline with exact float semantics, no exceptions or RTTI,
# hidden visibility, and exporting only the listed entry points. At run time
# it needs the C library (and libm) and nothing else.
function(torvu_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;EXPORTS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name} PRIVATE torvu::interface torvu::support)
  # -fschedule-insns -fsched-pressure: scheduling before register
  # allocation interleaves the independent halves of the vector math (a few
  # percent on the render loops); it never changes what is computed. They
  # are g++'s (clang builds the plugins for the real-time check).
  target_compile_options(${name} PRIVATE
    -O2 -ffp-contract=off -fno-fast-math -fno-exceptions -fno-rtti
    "$<$<CXX_COMPILER_ID:GNU>:-fschedule-insns;-fsched-pressure>"
    -fno-asynchronous-unwind-tables -Wall -Wextra)
  if(WIN32)
    target_link_options(${name} PRIVATE -static-libgcc -static-libstdc++ -Wl,--no-undefined)
  else()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    list(JOIN P_EXPORTS "; " syms)
    file(WRITE ${map} "{\n  global: ${syms};\n  local: *;\n};\n")
    target_link_options(${name} PRIVATE
      -Wl,--version-script=${map} -Wl,--as-needed -static-libgcc -static-libstdc++)
    if(NOT TORVU_SANITIZE)
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    target_link_libraries(${name} PRIVATE m)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  set_property(TARGET ${name} PROPERTY TORVU_EXPORTS "${P_EXPORTS}")
endfunction()
