# zq_plugin_add_module(<target> SOURCES <src>... [EXPORTS <symbol>...])
#
# A plugin library of the zq_plugin interface: a MODULE named exactly
# <target>.so / <target>.dll (no "lib" prefix), position-independent, with
# exact float semantics (-ffp-contract=off, no fast-math), no exceptions or
# RTTI in C++, hidden visibility, exporting only the listed entry points
# (zq_plugin_init when none are listed; on ELF through a version script),
# with no undefined symbols, and needing nothing at run time beyond the C
# runtime (and libm). The header comes from ZqPlugin::interface, the name
# find_package(ZqPlugin) gives it and the one it has inside this project.
# The target's ZQ_PLUGIN_EXPORTS property holds the export list, for checks
# of the built library.
#
# Installed with find_package(ZqPlugin); inside this project it builds the
# example plugin, and our own plugins through torvu_add_plugin
# (TorvuPlugin.cmake), which adds their optimisation flags.
include_guard(GLOBAL)

function(zq_plugin_add_module target)
  cmake_parse_arguments(ZQ "" "" "SOURCES;EXPORTS" ${ARGN})
  if(NOT ZQ_EXPORTS)
    set(ZQ_EXPORTS zq_plugin_init)
  endif()
  add_library(${target} MODULE ${ZQ_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${target}
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    ZQ_PLUGIN_EXPORTS "${ZQ_EXPORTS}")
  target_link_libraries(${target} PRIVATE ZqPlugin::interface)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
  if(WIN32)
    target_link_options(${target} PRIVATE -static-libgcc -Wl,--no-undefined
      "$<$<LINK_LANGUAGE:CXX>:-static-libstdc++>")
  else()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
    list(JOIN ZQ_EXPORTS "; " syms)
    file(WRITE ${map} "{\n  global: ${syms};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--as-needed
      -static-libgcc "$<$<LINK_LANGUAGE:CXX>:-static-libstdc++>")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    # A sanitizer's runtime comes from the host program, so such builds
    # leave those symbols to be found at load time.
    if(NOT TORVU_SANITIZE)
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    target_link_libraries(${target} PRIVATE m)
  endif()
endfunction()
