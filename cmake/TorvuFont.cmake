# The font the Windows build draws its pictures with (there is no fontconfig
# there to find one): DejaVu Sans from Debian's fonts-dejavu-core, copied
# beside zqhost.exe with its license.
#
#   TORVU_FONT_FILE          the font the build copies (cache variable)
#   TORVU_FONT_LICENSE_FILE  its copyright and license text (cache variable)
#   TORVU_FONT_BIN_FILE      the copy in the bin folder, beside zqhost.exe
#   TORVU_FONT_BIN_LICENSE   the license beside it
#   torvu_font               the target that makes both copies

find_file(TORVU_FONT_FILE DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "Font file shipped beside zqhost.exe (fonts-dejavu-core)")
find_file(TORVU_FONT_LICENSE_FILE copyright PATHS /usr/share/doc/fonts-dejavu-core
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "License of TORVU_FONT_FILE")
if(NOT TORVU_FONT_FILE OR NOT TORVU_FONT_LICENSE_FILE)
  message(FATAL_ERROR "DejaVuSans.ttf or its copyright file is missing: install fonts-dejavu-core "
    "(scripts/install-deps.sh), or set TORVU_FONT_FILE and TORVU_FONT_LICENSE_FILE")
endif()

set(TORVU_FONT_BIN_FILE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/DejaVuSans.ttf)
set(TORVU_FONT_BIN_LICENSE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/DejaVuSans-LICENSE.txt)
add_custom_command(OUTPUT ${TORVU_FONT_BIN_FILE} ${TORVU_FONT_BIN_LICENSE}
  COMMAND ${CMAKE_COMMAND} -E copy ${TORVU_FONT_FILE} ${TORVU_FONT_BIN_FILE}
  COMMAND ${CMAKE_COMMAND} -E copy ${TORVU_FONT_LICENSE_FILE} ${TORVU_FONT_BIN_LICENSE}
  DEPENDS ${TORVU_FONT_FILE} ${TORVU_FONT_LICENSE_FILE}
  COMMENT "Copying DejaVuSans.ttf and its license beside zqhost.exe"
  VERBATIM)
add_custom_target(torvu_font ALL DEPENDS ${TORVU_FONT_BIN_FILE} ${TORVU_FONT_BIN_LICENSE})
