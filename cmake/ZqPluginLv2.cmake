# zq_add_lv2_bundle(<plugin target> [NAME <name>] [URI <uri>] [DIRECTORY <dir>]
#                   [VERSION <minor>.<micro>] [NATIVE_PLUGIN <file>])
#
# An LV2 instrument bundle of a zq plugin library: <dir>/<name>.lv2/ with
# manifest.ttl, <name>.ttl, the bridge <name>_lv2.so (.dll on Windows) and
# the plugin library, which the bridge loads from its own bundle folder and
# nowhere else. The Turtle files are written at build time by zq_lv2_ttl from
# the plugin's own descriptor (its parameters, reset values, modulation
# inputs, and whether it reads its audio input).
#
#   NAME           the bundle's name, [A-Za-z_][A-Za-z0-9_]* (default: the
#                  target's name)
#   URI            the plugin's URI, printable ASCII with a scheme and none of
#                  <>"{}|^`\ (default: urn:zq:lv2:<name>; give your own, a
#                  host tells plugins apart by it)
#   DIRECTORY      where <name>.lv2/ goes (default: lv2/ in the current
#                  binary folder, which then holds bundles only, as LV2_PATH
#                  and a copy into ~/.lv2 want it)
#   VERSION        the plugin's lv2:minorVersion and lv2:microVersion
#                  (default: the minor and patch numbers of the project's
#                  VERSION, none when it has none). LV2 reads an odd number,
#                  or minor version 0, as a development version that hosts
#                  may hide.
#   NATIVE_PLUGIN  a cross build only: the same plugin built for the build
#                  machine, from the same sources, which zq_lv2_ttl (a
#                  build-machine program) reads in place of the cross-built
#                  library; the descriptor is the same, and the Turtle names
#                  the cross-built files. Default: <ZQ_LV2_NATIVE_DIR>/<the
#                  plugin's file name with the build machine's suffix>.
#
# The targets are <name>_lv2 (the bridge) and <name>_lv2_bundle (the whole
# bundle, part of ALL). The bridge is compiled from sources for each bundle,
# with the URI and the plugin's file name built in: the host library's
# loader and voice pool compiled in, only lv2_descriptor exported, the C++
# runtime linked in statically, so a host sees the C library and nothing
# else. It is C++20: the project needs CXX among its languages.
#
# Installed with find_package(ZqPlugin), which points it at the installed
# bridge sources and zq_lv2_ttl; inside this project lv2/CMakeLists.txt
# points it at the source tree and the zq_lv2_ttl it builds.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/ZqPluginHelpers.cmake)

# zq_lv2_bridge_setup(SOURCES <file>... INCLUDE_DIRS <dir>... INTERFACE <target>
#                     TTL_COMMAND <arg>... TTL_DEPENDS <dep>...
#                     [TTL_PATH_PREFIX <text>] [TTL_JOB_POOL <pool>] [TTL_READS_TARGET])
# Where the bridge's sources are and how zq_lv2_ttl runs. TTL_READS_TARGET:
# the command reads libraries built for the target system (natively, or
# under an emulator; paths then take TTL_PATH_PREFIX, e.g. wine's "Z:").
function(zq_lv2_bridge_setup)
  cmake_parse_arguments(S "TTL_READS_TARGET" "INTERFACE;TTL_PATH_PREFIX;TTL_JOB_POOL"
                        "SOURCES;INCLUDE_DIRS;TTL_COMMAND;TTL_DEPENDS" ${ARGN})
  foreach(p SOURCES INCLUDE_DIRS INTERFACE TTL_COMMAND TTL_DEPENDS TTL_PATH_PREFIX TTL_JOB_POOL
            TTL_READS_TARGET)
    set_property(GLOBAL PROPERTY ZQ_LV2_${p} "${S_${p}}")
  endforeach()
endfunction()

function(zq_add_lv2_bundle plugin)
  cmake_parse_arguments(B "" "NAME;URI;DIRECTORY;VERSION;NATIVE_PLUGIN" "" ${ARGN})
  if(B_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zq_add_lv2_bundle: unknown arguments ${B_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${plugin})
    message(FATAL_ERROR "zq_add_lv2_bundle: ${plugin} is not a target")
  endif()
  get_target_property(type ${plugin} TYPE)
  if(NOT type MATCHES "^(MODULE|SHARED)_LIBRARY$")
    message(FATAL_ERROR "zq_add_lv2_bundle: ${plugin} is not a plugin library (a MODULE, as "
                        "zq_plugin_add_module builds)")
  endif()
  get_property(sources GLOBAL PROPERTY ZQ_LV2_SOURCES)
  if(NOT sources)
    message(FATAL_ERROR "zq_add_lv2_bundle: this ZqPlugin has no LV2 bridge (it was built "
                        "without the LV2 headers)")
  endif()
  get_property(langs GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT CXX IN_LIST langs)
    message(FATAL_ERROR "zq_add_lv2_bundle: the LV2 bridge is C++: add CXX to the project's "
                        "LANGUAGES")
  endif()
  zq_lv2_find_headers(lv2_include)
  if(NOT lv2_include)
    message(FATAL_ERROR "zq_add_lv2_bundle: the LV2 headers (lv2/core/lv2.h) are missing; on "
                        "Debian they come with lv2-dev")
  endif()

  set(name ${plugin})
  if(DEFINED B_NAME)
    set(name ${B_NAME})
  endif()
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "zq_add_lv2_bundle: the bundle name '${name}' may hold only letters, "
                        "digits and '_', and not start with a digit")
  endif()
  set(uri "urn:zq:lv2:${name}")
  if(DEFINED B_URI)
    set(uri "${B_URI}")
  endif()
  # The URI is built into the bridge as a C string and written into the
  # Turtle as an IRI: printable ASCII without the characters either refuses.
  if(NOT uri MATCHES "^[A-Za-z][-A-Za-z0-9+.]*:[!-~]+$" OR uri MATCHES "[<>\"{}|^`\\]")
    message(FATAL_ERROR "zq_add_lv2_bundle: '${uri}' is not a usable URI (scheme:rest, printable "
                        "ASCII, none of <>\"{}|^`\\ and no spaces)")
  endif()
  set(version "")
  if(DEFINED B_VERSION)
    set(version "${B_VERSION}")
  elseif(NOT "${PROJECT_VERSION_MINOR}" STREQUAL "" AND NOT "${PROJECT_VERSION_PATCH}" STREQUAL "")
    set(version "${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
  elseif(NOT "${PROJECT_VERSION_MINOR}" STREQUAL "")
    set(version "${PROJECT_VERSION_MINOR}.0")
  endif()
  if(NOT version STREQUAL "" AND NOT version MATCHES "^[0-9]+[.][0-9]+$")
    message(FATAL_ERROR "zq_add_lv2_bundle: VERSION '${version}' is not <minor>.<micro>, two "
                        "numbers (LV2 keeps the major version in the URI)")
  endif()
  set(parent ${CMAKE_CURRENT_BINARY_DIR}/lv2)
  if(DEFINED B_DIRECTORY)
    set(parent ${B_DIRECTORY})
  endif()
  set(dir ${parent}/${name}.lv2)
  set(bridge ${name}_lv2)

  # The plugin's file name in the bundle, as its target names it.
  get_target_property(libname ${plugin} OUTPUT_NAME)
  if(NOT libname)
    set(libname ${plugin})
  endif()
  get_target_property(libprefix ${plugin} PREFIX)
  if(libprefix STREQUAL "libprefix-NOTFOUND")
    set(libprefix ${CMAKE_SHARED_MODULE_PREFIX})
  endif()
  get_target_property(libsuffix ${plugin} SUFFIX)
  if(NOT libsuffix)
    set(libsuffix ${CMAKE_SHARED_MODULE_SUFFIX})
  endif()
  set(libfile ${libprefix}${libname}${libsuffix})

  get_property(include_dirs GLOBAL PROPERTY ZQ_LV2_INCLUDE_DIRS)
  get_property(interface GLOBAL PROPERTY ZQ_LV2_INTERFACE)
  add_library(${bridge} MODULE ${sources})
  # Its few files share most of their headers: one unit builds in about
  # two thirds of the time.
  set_target_properties(${bridge} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  set_target_properties(${bridge} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${bridge} PRIVATE ${include_dirs})
  target_include_directories(${bridge} SYSTEM PRIVATE ${lv2_include})
  target_link_libraries(${bridge} PRIVATE ${interface} ${CMAKE_DL_LIBS} m)
  # The voice pool keeps no record of the plugin call it is in: a crash in
  # a bundle is its host's to report.
  target_compile_definitions(${bridge} PRIVATE
    "TORVU_LV2_URI=\"${uri}\"" "TORVU_LV2_LIBRARY=\"${libfile}\"" TORVU_NO_PLUGIN_CALL_RECORD)
  target_compile_options(${bridge} PRIVATE -O2 -ffunction-sections -fdata-sections -Wall -Wextra)
  if(WIN32)
    # lv2_descriptor is the one symbol marked for export (LV2_SYMBOL_EXPORT),
    # so nothing else is; -static takes the C++ runtime, libgcc and the
    # thread library into the DLL, which then needs KERNEL32 and the C
    # runtime only; -s drops the debug sections those archives bring.
    target_link_options(${bridge} PRIVATE -static -static-libgcc -static-libstdc++ -s
                        -Wl,--no-undefined -Wl,--exclude-all-symbols -Wl,--gc-sections)
  else()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${bridge}.map)
    file(WRITE ${map} "{\n  global: lv2_descriptor;\n  local: *;\n};\n")
    target_link_options(${bridge} PRIVATE -Wl,--version-script=${map} -Wl,--as-needed -Wl,--gc-sections)
    if(NOT TORVU_SANITIZE)
      target_link_options(${bridge} PRIVATE -Wl,--no-undefined -static-libgcc -static-libstdc++)
    endif()
    # Sanitizer builds keep the shared C++ runtime: a static one inside a
    # library that is unloaded again leaves its exception pool behind, which
    # the leak checker reports.
    set_property(TARGET ${bridge} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()

  # What zq_lv2_ttl reads: the plugin copied into the bundle, or, where
  # zq_lv2_ttl cannot load what this build makes, the native build of it.
  get_property(ttl_command GLOBAL PROPERTY ZQ_LV2_TTL_COMMAND)
  get_property(ttl_depends GLOBAL PROPERTY ZQ_LV2_TTL_DEPENDS)
  get_property(ttl_prefix GLOBAL PROPERTY ZQ_LV2_TTL_PATH_PREFIX)
  get_property(ttl_pool GLOBAL PROPERTY ZQ_LV2_TTL_JOB_POOL)
  get_property(ttl_reads_target GLOBAL PROPERTY ZQ_LV2_TTL_READS_TARGET)
  if(NOT CMAKE_CROSSCOMPILING OR ttl_reads_target)
    set(ttl_input ${ttl_prefix}${dir}/${libfile})
    set(ttl_dir ${ttl_prefix}${dir})
  else()
    set(native ${B_NATIVE_PLUGIN})
    if(NOT native AND ZQ_LV2_NATIVE_DIR)
      set(native ${ZQ_LV2_NATIVE_DIR}/${libprefix}${libname}.so)
    endif()
    if(NOT native)
      message(FATAL_ERROR "zq_add_lv2_bundle: a cross build writes the Turtle of ${name}.lv2 from "
                          "the native build of ${plugin}: pass NATIVE_PLUGIN <file>, or "
                          "-DZQ_LV2_NATIVE_DIR=<the native build's folder of ${libprefix}${libname}.so>")
    endif()
    get_filename_component(native ${native} ABSOLUTE)
    set(ttl_input ${native})
    set(ttl_dir ${dir})
    list(APPEND ttl_depends ${native})
  endif()
  if(ttl_pool)
    set(ttl_pool JOB_POOL ${ttl_pool})
  endif()
  add_custom_command(
    OUTPUT ${dir}/${libfile} ${dir}/manifest.ttl ${dir}/${name}.ttl
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${plugin}> ${dir}/${libfile}
    COMMAND ${ttl_command} ${ttl_input} ${ttl_dir} ${name} ${bridge}${CMAKE_SHARED_MODULE_SUFFIX} ${uri}
            ${version}
    DEPENDS ${plugin} ${ttl_depends}
    ${ttl_pool}
    COMMENT "LV2 bundle ${name}.lv2"
    VERBATIM)
  add_custom_target(${name}_lv2_bundle ALL
    DEPENDS ${dir}/${libfile} ${dir}/manifest.ttl ${dir}/${name}.ttl ${bridge})
endfunction()
