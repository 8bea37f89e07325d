# What `cmake --install` puts under the prefix, for authors of plugins and
# hosts who build against it:
#   include/zq_plugin.h                       the interface header
#   include/torvu/host/*.h, lib/libtorvu_host.a   the C++ host library
#   bin/zqhost                                the command-line host
#   lib/zq-plugin/<plugin>.so (.dll)          the two plugins
#   share/zq-plugin/examples/                 the example plugin and host, sources
#   lib/pkgconfig/zq-plugin.pc, zq-plugin-host.pc
#   lib/cmake/ZqPlugin/                       find_package(ZqPlugin), with
#                                             zq_plugin_add_module()
# Every path in the pkg-config files and the CMake package is relative to
# where they lie, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(ZQ_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/zq-plugin)
set(ZQ_EXAMPLES_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/zq-plugin/examples)
set(ZQ_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZqPlugin)
set(ZQ_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/interface/zq_plugin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS torvu_interface EXPORT ZqPluginTargets)

if(TARGET torvu_host)
  set_target_properties(torvu_host PROPERTIES EXPORT_NAME host)
  install(TARGETS torvu_host EXPORT ZqPluginTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The library's headers: the one named after each of its sources, and
  # every header those include with quotes, so the installed set is whole
  # (tests/install compiles each one on its own).
  get_target_property(zq_host_dir torvu_host SOURCE_DIR)
  get_target_property(zq_host_sources torvu_host SOURCES)
  set(zq_host_headers "")
  set(zq_pending "")
  foreach(src IN LISTS zq_host_sources)
    get_filename_component(stem ${src} NAME_WE)
    if(EXISTS ${zq_host_dir}/${stem}.h)
      list(APPEND zq_pending ${stem}.h)
    endif()
  endforeach()
  while(zq_pending)
    list(POP_FRONT zq_pending h)
    if(h IN_LIST zq_host_headers)
      continue()
    endif()
    list(APPEND zq_host_headers ${h})
    file(STRINGS ${zq_host_dir}/${h} includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${line}")
      if(EXISTS ${zq_host_dir}/${inc})
        list(APPEND zq_pending ${inc})
      endif()
    endforeach()
  endwhile()
  list(TRANSFORM zq_host_headers PREPEND ${zq_host_dir}/)
  install(FILES ${zq_host_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/torvu/host)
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

install(EXPORT ZqPluginTargets NAMESPACE ZqPlugin:: DESTINATION ${ZQ_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZqPluginConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/ZqPluginConfig.cmake
  INSTALL_DESTINATION ${ZQ_CMAKE_INSTALL_DIR}
  PATH_VARS ZQ_PLUGIN_INSTALL_DIR ZQ_EXAMPLES_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/ZqPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/ZqPluginConfig.cmake
              ${CMAKE_BINARY_DIR}/install/ZqPluginConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/ZqPluginHelpers.cmake
        DESTINATION ${ZQ_CMAKE_INSTALL_DIR})

# pkg-config: the prefix is found from the file's own folder.
if(CMAKE_DL_LIBS)
  set(ZQ_PC_DL -l${CMAKE_DL_LIBS})
else()
  set(ZQ_PC_DL "")
endif()
file(RELATIVE_PATH ZQ_PC_TO_PREFIX /prefix/${ZQ_PKGCONFIG_INSTALL_DIR} /prefix)
foreach(pc zq-plugin zq-plugin-host)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/install/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/${pc}.pc DESTINATION ${ZQ_PKGCONFIG_INSTALL_DIR})
endforeach()
