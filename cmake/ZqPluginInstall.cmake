# What `cmake --install` puts under the prefix, for authors of plugins and
# hosts who build against it:
#   include/zq_plugin.h                       the interface header
#   include/torvu/host/<part>/*.h, lib/libtorvu_host_<part>.a
#                                             the C++ host library, one archive a part
#   bin/zqhost                                the command-line host
#   bin/zq_host_example                       the example host, built
#   bin/zq_lv2_ttl                            the LV2 Turtle generator
#   share/man/man1/                           the manual pages of the three
#   lib/zq-plugin/<plugin>.so (.dll)          the two plugins
#   share/zq-plugin/examples/                 the example plugin and host, sources
#   share/zq-plugin/lv2-bridge/               the LV2 bridge's sources (bridge.cpp,
#                                             the Turtle generator, and the host
#                                             library's loader and voice pool
#                                             under host/)
#   lib/pkgconfig/zq-plugin.pc, zq-plugin-host.pc
#   lib/cmake/ZqPlugin/                       find_package(ZqPlugin), with
#                                             zq_plugin_add_module() and
#                                             zq_add_lv2_bundle(), and the
#                                             toolchain file of the Windows
#                                             cross build (mingw-w64-x86_64.cmake)
# Every path in the pkg-config files and the CMake package is relative to
# where they lie, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(ZQ_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/zq-plugin)
set(ZQ_EXAMPLES_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/zq-plugin/examples)
set(ZQ_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZqPlugin)
set(ZQ_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ZQ_LV2_BRIDGE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/zq-plugin/lv2-bridge)

install(FILES ${PROJECT_SOURCE_DIR}/interface/zq_plugin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS torvu_interface EXPORT ZqPluginTargets)

if(TARGET torvu_host)
  set_target_properties(torvu_host PROPERTIES EXPORT_NAME host)
  set(zq_host_targets torvu_host)
  set(zq_host_headers "")
  set(zq_pending "")
  foreach(part IN LISTS TORVU_HOST_SDK_PARTS)
    list(APPEND zq_host_targets torvu_host_${part})
    set_target_properties(torvu_host_${part} PROPERTIES EXPORT_NAME host_${part})
    get_target_property(hs torvu_host_${part} TORVU_HOST_HEADERS)
    foreach(h IN LISTS hs)
      list(APPEND zq_pending ${part}/${h})
    endforeach()
  endforeach()
  install(TARGETS ${zq_host_targets} EXPORT ZqPluginTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The parts' headers, and every header of the host those include (as
  # "name.h" beside them or as <part/name.h>), so the installed set is whole
  # (tests/install compiles each one on its own).
  set(zq_host_dir ${PROJECT_SOURCE_DIR}/host)
  while(zq_pending)
    list(POP_FRONT zq_pending h)
    if(h IN_LIST zq_host_headers)
      continue()
    endif()
    list(APPEND zq_host_headers ${h})
    get_filename_component(h_dir ${h} DIRECTORY)
    file(STRINGS ${zq_host_dir}/${h} includes REGEX "^#include [\"<][^\">]+[\">]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include [\"<]([^\">]+)[\">].*" "\\1" inc "${line}")
      if(EXISTS ${zq_host_dir}/${h_dir}/${inc} AND NOT inc MATCHES "/")
        list(APPEND zq_pending ${h_dir}/${inc})
      elseif(inc MATCHES "^[a-z_]+/[a-z_0-9]+\\.h$" AND EXISTS ${zq_host_dir}/${inc})
        list(APPEND zq_pending ${inc})
      endif()
    endforeach()
  endwhile()
  foreach(h IN LISTS zq_host_headers)
    get_filename_component(h_dir ${h} DIRECTORY)
    install(FILES ${zq_host_dir}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/torvu/host/${h_dir})
  endforeach()
endif()
if(TARGET zqhost)
  install(TARGETS zqhost EXPORT ZqPluginTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(p IN ITEMS torvu_osc_voice_1b torvu_test_template_1_0xfb2dc1ba)
  if(TARGET ${p})
    install(TARGETS ${p} LIBRARY DESTINATION ${ZQ_PLUGIN_INSTALL_DIR}
                         RUNTIME DESTINATION ${ZQ_PLUGIN_INSTALL_DIR})
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/sine_plugin ${PROJECT_SOURCE_DIR}/examples/host_example
        DESTINATION ${ZQ_EXAMPLES_INSTALL_DIR})
# The example host as the tutorials run it, under a name of its own on PATH.
if(TARGET host_example)
  install(PROGRAMS $<TARGET_FILE:host_example> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME zq_host_example${CMAKE_EXECUTABLE_SUFFIX})
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/zq_host_example.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

# The LV2 bridge as sources, compiled by zq_add_lv2_bundle for each bundle
# (with the author's URI and library name, for Linux or Windows alike), and
# zq_lv2_ttl, which writes the bundle's Turtle. A build without the LV2
# headers has neither.
set(ZQ_INSTALL_LV2 FALSE)
set(ZQ_LV2_BRIDGE_SOURCES "")
if(TARGET zq_lv2_ttl)
  set(ZQ_INSTALL_LV2 TRUE)
  install(TARGETS zq_lv2_ttl EXPORT ZqPluginTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/zq_lv2_ttl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  get_property(files GLOBAL PROPERTY TORVU_LV2_BRIDGE_FILES)
  get_property(host_files GLOBAL PROPERTY TORVU_LV2_BRIDGE_HOST_FILES)
  foreach(f IN LISTS files)
    install(FILES ${PROJECT_SOURCE_DIR}/lv2/${f} DESTINATION ${ZQ_LV2_BRIDGE_INSTALL_DIR})
  endforeach()
  foreach(f IN LISTS host_files)
    get_filename_component(part ${f} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/host/${f} DESTINATION ${ZQ_LV2_BRIDGE_INSTALL_DIR}/host/${part})
  endforeach()
  # For builds by hand (pkg-config's lv2_bridge_libs): the export list,
  # lv2_descriptor and nothing else of the C++ runtime linked in.
  file(WRITE ${CMAKE_BINARY_DIR}/install/lv2_bridge.map "{\n  global: lv2_descriptor;\n  local: *;\n};\n")
  install(FILES ${CMAKE_BINARY_DIR}/install/lv2_bridge.map DESTINATION ${ZQ_LV2_BRIDGE_INSTALL_DIR})
  list(TRANSFORM host_files PREPEND host/)
  set(ZQ_LV2_BRIDGE_SOURCES ${files} ${host_files})
  list(FILTER ZQ_LV2_BRIDGE_SOURCES INCLUDE REGEX "[.]cpp$")
endif()

install(EXPORT ZqPluginTargets NAMESPACE ZqPlugin:: DESTINATION ${ZQ_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZqPluginConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/ZqPluginConfig.cmake
  INSTALL_DESTINATION ${ZQ_CMAKE_INSTALL_DIR}
  PATH_VARS ZQ_PLUGIN_INSTALL_DIR ZQ_EXAMPLES_INSTALL_DIR ZQ_LV2_BRIDGE_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/ZqPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/ZqPluginConfig.cmake
              ${CMAKE_BINARY_DIR}/install/ZqPluginConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/ZqPluginHelpers.cmake
              ${CMAKE_CURRENT_LIST_DIR}/toolchains/mingw-w64-x86_64.cmake
        DESTINATION ${ZQ_CMAKE_INSTALL_DIR})
if(ZQ_INSTALL_LV2)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/ZqPluginLv2.cmake DESTINATION ${ZQ_CMAKE_INSTALL_DIR})
endif()

# pkg-config: the prefix is found from the file's own folder.
if(CMAKE_DL_LIBS)
  set(ZQ_PC_DL -l${CMAKE_DL_LIBS})
else()
  set(ZQ_PC_DL "")
endif()
# The host library's archives, each before the parts it needs.
set(ZQ_PC_HOST_LIBS "")
foreach(part IN LISTS TORVU_HOST_SDK_PARTS)
  get_target_property(type torvu_host_${part} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set(ZQ_PC_HOST_LIBS "-ltorvu_host_${part} ${ZQ_PC_HOST_LIBS}")
  endif()
endforeach()
string(STRIP "${ZQ_PC_HOST_LIBS}" ZQ_PC_HOST_LIBS)
# The LV2 bridge for builds without CMake: compile lv2_bridge_sources with
# lv2_bridge_cflags, TORVU_LV2_URI and TORVU_LV2_LIBRARY (both C strings)
# into <name>_lv2.so linked with lv2_bridge_libs, and run zq_lv2_ttl for the
# Turtle (docs/lv2.md).
set(ZQ_PC_LV2 "")
if(ZQ_INSTALL_LV2)
  set(srcs ${ZQ_LV2_BRIDGE_SOURCES})
  list(TRANSFORM srcs PREPEND "\${lv2_bridge_dir}/")
  list(JOIN srcs " " srcs)
  string(CONCAT ZQ_PC_LV2
    "zq_lv2_ttl=\${prefix}/${CMAKE_INSTALL_BINDIR}/zq_lv2_ttl${CMAKE_EXECUTABLE_SUFFIX}\n"
    "lv2_bridge_dir=\${prefix}/${ZQ_LV2_BRIDGE_INSTALL_DIR}\n"
    "lv2_bridge_sources=${srcs}\n"
    "lv2_bridge_cflags=-std=c++20 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden "
    "-DTORVU_NO_PLUGIN_CALL_RECORD -I\${lv2_bridge_dir} -I\${lv2_bridge_dir}/host -I\${includedir}\n")
  if(NOT WIN32)
    string(APPEND ZQ_PC_LV2
      "lv2_bridge_libs=-Wl,--version-script=\${lv2_bridge_dir}/lv2_bridge.map -Wl,--no-undefined "
      "-static-libgcc -static-libstdc++ ${ZQ_PC_DL} -lm\n")
  endif()
endif()
file(RELATIVE_PATH ZQ_PC_TO_PREFIX /prefix/${ZQ_PKGCONFIG_INSTALL_DIR} /prefix)
foreach(pc zq-plugin zq-plugin-host)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/install/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/${pc}.pc DESTINATION ${ZQ_PKGCONFIG_INSTALL_DIR})
endforeach()
