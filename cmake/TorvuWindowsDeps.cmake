# The libraries the Windows build renders and draws with: libsndfile (with
# FLAC, Ogg/Vorbis, Opus and MP3), FFTW (single precision), Cairo (with
# pixman, FreeType, libpng and zlib) and libpng, all static.
#
# TORVU_WINDOWS_DEPS is their prefix. Left empty, configuring builds them
# once with scripts/build-windows-deps.sh (cached outside the build tree,
# see that script) and sets it to the prefix the script printed; as long as
# it holds that prefix, each configure asks the script again, so that a
# changed pin builds anew. OFF builds zqhost.exe without render.
#
# Defines torvu_render_deps (an INTERFACE target: their headers and static
# libraries in link order) and sets TORVU_RENDER_DEPS_FOUND.

set(TORVU_WINDOWS_DEPS "" CACHE PATH
  "Prefix of the static Windows libraries; empty: build them (scripts/build-windows-deps.sh); OFF: none")

set(torvu_deps_script ${PROJECT_SOURCE_DIR}/scripts/build-windows-deps.sh)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${torvu_deps_script} ${PROJECT_SOURCE_DIR}/scripts/windows-deps.pins)

set(TORVU_RENDER_DEPS_FOUND FALSE)
if(TORVU_WINDOWS_DEPS STREQUAL "" OR
   (DEFINED TORVU_WINDOWS_DEPS_BUILT AND TORVU_WINDOWS_DEPS STREQUAL TORVU_WINDOWS_DEPS_BUILT))
  message(STATUS "Windows libraries: scripts/build-windows-deps.sh (the first run builds them)")
  find_program(TORVU_BASH bash NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  # The script's progress (standard error) shows as it comes; its last line
  # of standard output is the prefix.
  execute_process(COMMAND ${TORVU_BASH} ${torvu_deps_script}
    OUTPUT_VARIABLE torvu_deps_out
    ERROR_VARIABLE torvu_deps_err ECHO_ERROR_VARIABLE
    RESULT_VARIABLE torvu_deps_rc)
  if(NOT torvu_deps_rc EQUAL 0)
    set(torvu_deps_log "")
    if(torvu_deps_err MATCHES "\\(log: ([^)]+)\\)")
      set(torvu_deps_log " Its log: ${CMAKE_MATCH_1}.")
    endif()
    message(FATAL_ERROR "Building the Windows libraries failed (scripts/build-windows-deps.sh, "
      "exit ${torvu_deps_rc}).${torvu_deps_log} Configure with -DTORVU_WINDOWS_DEPS=OFF "
      "to build zqhost.exe without render, or with -DTORVU_WINDOWS_DEPS=<prefix> to use "
      "libraries built elsewhere.")
  endif()
  string(STRIP "${torvu_deps_out}" torvu_deps_out)
  string(REGEX REPLACE "^.*\n" "" torvu_deps_prefix "${torvu_deps_out}")
  set(TORVU_WINDOWS_DEPS_BUILT ${torvu_deps_prefix} CACHE INTERNAL
    "The prefix scripts/build-windows-deps.sh printed last")
  set(TORVU_WINDOWS_DEPS ${torvu_deps_prefix} CACHE PATH
    "Prefix of the static Windows libraries; empty: build them (scripts/build-windows-deps.sh); OFF: none"
    FORCE)
endif()

if(TORVU_WINDOWS_DEPS)
  set(p ${TORVU_WINDOWS_DEPS})
  # Link order: each library before the ones it uses.
  set(torvu_deps_libs
    sndfile FLAC vorbisenc vorbis opus ogg mp3lame mpg123
    fftw3f
    cairo pixman-1 freetype png16)
  set(torvu_deps_paths "")
  foreach(lib IN LISTS torvu_deps_libs)
    if(NOT EXISTS ${p}/lib/lib${lib}.a)
      message(FATAL_ERROR "TORVU_WINDOWS_DEPS=${p} has no lib/lib${lib}.a: give the prefix "
        "scripts/build-windows-deps.sh printed, or leave it empty to build one")
    endif()
    list(APPEND torvu_deps_paths ${p}/lib/lib${lib}.a)
  endforeach()
  # zlib is Debian's libz-mingw-w64-dev, in mingw-w64's own folder.
  find_library(TORVU_WINDOWS_ZLIB NAMES libz.a REQUIRED)
  add_library(torvu_render_deps INTERFACE)
  target_include_directories(torvu_render_deps SYSTEM INTERFACE
    ${p}/include ${p}/include/cairo ${p}/include/freetype2 ${p}/include/libpng16)
  # The Windows libraries they call: mpg123 (shlwapi), Cairo's win32
  # surface and fonts (gdi32, msimg32, user32).
  target_link_libraries(torvu_render_deps INTERFACE
    ${torvu_deps_paths} ${TORVU_WINDOWS_ZLIB} shlwapi gdi32 msimg32 user32)
  set(TORVU_RENDER_DEPS_FOUND TRUE)
  message(STATUS "Windows libraries: ${p}")
else()
  message(STATUS "Windows libraries: off, zqhost.exe is built without render")
endif()
