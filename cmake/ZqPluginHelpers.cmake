# zq_plugin_add_module(<target> SOURCES <src>... [EXPORTS <symbol>...])
#
# A plugin library of the zq_plugin interface: a MODULE named exactly
# <target>.so / <target>.dll (no "lib" prefix), with exact float semantics
# (-ffp-contract=off, no fast-math), hidden visibility, exporting only the
# listed entry points (zq_plugin_init when none are listed; on ELF through
# a version script), with no undefined symbols, and needing nothing at run
# time beyond the C runtime. Installed with find_package(ZqPlugin), and used
# by the example plugin inside this project.
function(zq_plugin_add_module target)
  cmake_parse_arguments(ZQ "" "" "SOURCES;EXPORTS" ${ARGN})
  if(NOT ZQ_EXPORTS)
    set(ZQ_EXPORTS zq_plugin_init)
  endif()
  add_library(${target} MODULE ${ZQ_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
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
