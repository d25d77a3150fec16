# Installing and packaging: what `cmake --install` puts where under the
# prefix, and the Debian package that `cpack -G DEB` (run in the build folder)
# makes of it. The frei0r plugin installs its own files (plugin/).
#
# The layout is fixed: the service finds its page, the page's modules and the
# headings' face in share/quivermark beside the bin/ folder it runs from
# (platform::installed_share_dir), so the folders below are not configurable.
set(qm_share share/quivermark)
set(qm_doc share/doc/quivermark)
set(qm_packaging ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS quivermark-server quivermark-render RUNTIME DESTINATION bin)
if(TARGET quivermark AND NOT APPLE)
  install(TARGETS quivermark RUNTIME DESTINATION bin)
  install(FILES ${qm_packaging}/quivermark.desktop DESTINATION share/applications)
  install(FILES ${qm_packaging}/quivermark.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()

# The page as the build made it (web/) and its script modules, the files the
# installed service serves.
install(FILES ${PROJECT_BINARY_DIR}/web/index.html DESTINATION ${qm_share})
install(FILES ${QM_PAGE_MODULE_FILES} DESTINATION ${qm_share}/js)

# The headings' face: a copy of the one found here, when there is one. The
# Debian package replaces it with a link to the file of fonts-ebgaramond, on
# which it depends (cmake/package_font_link.cmake).
find_file(QM_HEADING_FONT_FILE EBGaramond12-Bold.otf
  PATHS /usr/share/fonts/opentype/ebgaramond /usr/share/fonts/OTF /usr/local/share/fonts
  NO_DEFAULT_PATH
  DOC "The EB Garamond bold face installed beside the page")
if(QM_HEADING_FONT_FILE)
  install(FILES ${QM_HEADING_FONT_FILE} DESTINATION ${qm_share}/fonts)
endif()

# Manual pages and the changelog, gzipped without names or times as Debian
# expects. quivermark-render's page is made from its --help by help2man; the
# other two are written by hand.
set(qm_docs ${PROJECT_BINARY_DIR}/packaging)
string(TIMESTAMP QM_MAN_DATE "%B %Y" UTC)  # honours SOURCE_DATE_EPOCH
configure_file(${qm_packaging}/quivermark-server.1.in ${qm_docs}/quivermark-server.1 @ONLY)
set(qm_man_pages quivermark-server.1)
if(TARGET quivermark AND NOT APPLE)
  configure_file(${qm_packaging}/quivermark.1.in ${qm_docs}/quivermark.1 @ONLY)
  list(APPEND qm_man_pages quivermark.1)
endif()

find_program(QM_HELP2MAN help2man)
if(QM_HELP2MAN)
  add_custom_command(
    OUTPUT ${qm_docs}/quivermark-render.1
    COMMAND ${QM_HELP2MAN} --no-info --section=1
            "--name=render video clips with the line boil effect, without a window"
            --output=${qm_docs}/quivermark-render.1 $<TARGET_FILE:quivermark-render>
    DEPENDS quivermark-render
    COMMENT "Making quivermark-render's manual page from its --help"
    VERBATIM)
  list(APPEND qm_man_pages quivermark-render.1)
else()
  message(STATUS "help2man not found: quivermark-render is installed without its manual page")
endif()

configure_file(${qm_packaging}/changelog ${qm_docs}/changelog COPYONLY)
set(qm_gzipped)
foreach(name IN LISTS qm_man_pages ITEMS changelog)
  add_custom_command(
    OUTPUT ${qm_docs}/${name}.gz
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$1.gz\"" gzip ${qm_docs}/${name}
    DEPENDS ${qm_docs}/${name}
    VERBATIM)
  list(APPEND qm_gzipped ${qm_docs}/${name}.gz)
endforeach()
add_custom_target(qm_install_docs ALL DEPENDS ${qm_gzipped})
list(TRANSFORM qm_man_pages PREPEND ${qm_docs}/)
list(TRANSFORM qm_man_pages APPEND .gz)
install(FILES ${qm_man_pages} DESTINATION share/man/man1)
install(FILES ${qm_packaging}/copyright ${qm_docs}/changelog.gz DESTINATION ${qm_doc})

# The newest changelog entry names the version being packaged.
file(STRINGS ${qm_packaging}/changelog qm_changelog_head LIMIT_COUNT 1)
if(NOT qm_changelog_head MATCHES "^quivermark \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for version ${PROJECT_VERSION} on top")
endif()

# The Debian package: quivermark_<version>_<arch>.deb, its library
# dependencies worked out from the programs by dpkg-shlibdeps (dpkg-dev).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quivermark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quivermark developers")
set(CPACK_PACKAGE_CONTACT "Quivermark developers <maintainers@quivermark.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "line boil look of hand-drawn animation for video clips")
set(CPACK_PACKAGE_DESCRIPTION
"Quivermark gives video clips and animated GIFs the line boil look of
hand-drawn animation: every frame is pushed around in small regions, more
strongly along colour edges, so outlines shimmer from drawing to drawing.
Chromatic aberration, grain, TV static, blotchy noise and scanlines can be
laid over the boil. Results are saved as H.264 MP4, animated GIF, WebM or
ProRes MOV.

The package holds the desktop program (quivermark), the service that serves
the same page to a browser on port 5050 (quivermark-server), the
command-line renderer for scripts, batches and render farms
(quivermark-render), and the effect as a frei0r plugin for ffmpeg, MLT
(Kdenlive, Shotcut) and GStreamer, with its Kdenlive effect description.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The headings' face is a link into fonts-ebgaramond. Without ffmpeg renders
# are silent MP4s only, and revealing a file falls back to xdg-open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-ebgaramond")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_font_link.cmake)
include(CPack)
