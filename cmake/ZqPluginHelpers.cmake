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

# zq_lv2_find_headers(<var>)
#
# Sets <var> to the folder holding lv2/core/lv2.h, or to "" when the LV2
# headers are missing. They are header-only and the same for every platform:
# a cross build takes the build machine's and copies the ones the LV2 bridge
# includes into its build tree, so that it includes them without the rest
# of /usr/include. zq_add_lv2_bundle (ZqPluginLv2.cmake) compiles with them.
function(zq_lv2_find_headers out)
  get_property(found GLOBAL PROPERTY ZQ_LV2_HEADERS_DIR SET)
  if(NOT found)
    if(CMAKE_CROSSCOMPILING)
      find_path(ZQ_LV2_BUILD_MACHINE_INCLUDE_DIR lv2/core/lv2.h PATHS /usr/include /usr/local/include
                NO_CMAKE_FIND_ROOT_PATH)
      set(dir "")
      if(ZQ_LV2_BUILD_MACHINE_INCLUDE_DIR)
        # Debian's lv2/<extension> folders are links into /usr/lib/lv2: the
        # headers themselves are copied. These are the ones the bridge and
        # its tests include, and the ones those include.
        set(dir ${CMAKE_BINARY_DIR}/third_party/lv2/include)
        foreach(header atom/atom.h atom/forge.h atom/util.h core/attributes.h core/lv2.h log/log.h
                       midi/midi.h urid/urid.h)
          get_filename_component(ext ${header} DIRECTORY)
          file(COPY ${ZQ_LV2_BUILD_MACHINE_INCLUDE_DIR}/lv2/${header} DESTINATION ${dir}/lv2/${ext})
        endforeach()
      endif()
    else()
      find_path(ZQ_LV2_INCLUDE_DIR lv2/core/lv2.h)
      set(dir "")
      if(ZQ_LV2_INCLUDE_DIR)
        set(dir ${ZQ_LV2_INCLUDE_DIR})
      endif()
    endif()
    set_property(GLOBAL PROPERTY ZQ_LV2_HEADERS_DIR "${dir}")
  endif()
  get_property(dir GLOBAL PROPERTY ZQ_LV2_HEADERS_DIR)
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
