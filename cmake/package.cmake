# Installing and packaging: what `cmake --install` puts where under the
# prefix, and the Debian packages that `cpack -G DEB` (run in the build
# folder) makes of it, one per install component:
#   tools   quivermark-tools: the service, the renderer, the page's files and
#           their manual pages; no window toolkit.
#   desktop quivermark: the desktop program, its desktop entry, icon and
#           manual page; it serves the page's files of quivermark-tools.
#   frei0r  quivermark-frei0r: the plugin and its Kdenlive description
#           (installed by plugin/).
#
# The layout is fixed: the service finds its page, the page's modules and the
# headings' face in share/quivermark beside the bin/ folder it runs from
# (platform::installed_share_dir), so the folders below are not configurable.
set(qm_share share/quivermark)
set(qm_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(qm_has_desktop FALSE)
if(TARGET quivermark AND NOT APPLE)
  set(qm_has_desktop TRUE)
endif()

install(TARGETS quivermark-server quivermark-render RUNTIME DESTINATION bin COMPONENT tools)
if(qm_has_desktop)
  install(TARGETS quivermark RUNTIME DESTINATION bin COMPONENT desktop)
  install(FILES ${qm_packaging}/quivermark.desktop DESTINATION share/applications
          COMPONENT desktop)
  install(FILES ${qm_packaging}/quivermark.svg DESTINATION share/icons/hicolor/scalable/apps
          COMPONENT desktop)
endif()

# The page as the build made it (web/) and its script modules, the files the
# installed service serves.
install(FILES ${PROJECT_BINARY_DIR}/web/index.html DESTINATION ${qm_share} COMPONENT tools)
install(FILES ${QM_PAGE_MODULE_FILES} DESTINATION ${qm_share}/js COMPONENT tools)

# The headings' face: a copy of the one found here, when there is one. The
# Debian package replaces it with a link to the file of fonts-ebgaramond, on
# which it depends (cmake/package_prepare.cmake).
find_file(QM_HEADING_FONT_FILE EBGaramond12-Bold.otf
  PATHS /usr/share/fonts/opentype/ebgaramond /usr/share/fonts/OTF /usr/local/share/fonts
  NO_DEFAULT_PATH
  DOC "The EB Garamond bold face installed beside the page")
if(QM_HEADING_FONT_FILE)
  install(FILES ${QM_HEADING_FONT_FILE} DESTINATION ${qm_share}/fonts COMPONENT tools)
endif()

# Manual pages and the changelog, gzipped without names or times as Debian
# expects. quivermark-render's page is made from its --help by help2man
# (packaging/help2man.sh); the other two are written by hand.
set(qm_docs ${PROJECT_BINARY_DIR}/packaging)
string(TIMESTAMP QM_MAN_DATE "%B %Y" UTC)  # honours SOURCE_DATE_EPOCH
configure_file(${qm_packaging}/quivermark-server.1.in ${qm_docs}/quivermark-server.1 @ONLY)
set(qm_tools_pages quivermark-server.1)
set(qm_desktop_pages)
if(qm_has_desktop)
  configure_file(${qm_packaging}/quivermark.1.in ${qm_docs}/quivermark.1 @ONLY)
  list(APPEND qm_desktop_pages quivermark.1)
endif()

find_program(QM_HELP2MAN help2man)
if(QM_HELP2MAN)
  add_custom_command(
    OUTPUT ${qm_docs}/quivermark-render.1
    COMMAND sh ${qm_packaging}/help2man.sh $<TARGET_FILE:quivermark-render>
            "render video clips with the line boil effect, without a window"
            ${qm_docs}/quivermark-render.1
    DEPENDS quivermark-render ${qm_packaging}/help2man.sh
    COMMENT "Making quivermark-render's manual page from its --help"
    VERBATIM)
  list(APPEND qm_tools_pages quivermark-render.1)
else()
  message(STATUS "help2man not found: quivermark-render is installed without its manual page")
endif()

configure_file(${qm_packaging}/changelog ${qm_docs}/changelog COPYONLY)
set(qm_gzipped)
foreach(name IN LISTS qm_tools_pages qm_desktop_pages ITEMS changelog)
  add_custom_command(
    OUTPUT ${qm_docs}/${name}.gz
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$1.gz\"" gzip ${qm_docs}/${name}
    DEPENDS ${qm_docs}/${name}
    VERBATIM)
  list(APPEND qm_gzipped ${qm_docs}/${name}.gz)
endforeach()
add_custom_target(qm_install_docs ALL DEPENDS ${qm_gzipped})
foreach(component IN ITEMS tools desktop)
  set(pages ${qm_${component}_pages})
  list(TRANSFORM pages PREPEND ${qm_docs}/)
  list(TRANSFORM pages APPEND .gz)
  if(pages)
    install(FILES ${pages} DESTINATION share/man/man1 COMPONENT ${component})
  endif()
endforeach()

# Each package's own documentation folder, share/doc/<package>, with the
# copyright file and the changelog, and the lintian overrides of the package
# (packaging/lintian/<package>, each tag with its reason) where it has any.
set(qm_package_tools quivermark-tools)
set(qm_package_desktop quivermark)
set(qm_package_frei0r quivermark-frei0r)
set(qm_components tools)
if(qm_has_desktop)
  list(APPEND qm_components desktop)
endif()
if(TARGET quivermark_frei0r)
  list(APPEND qm_components frei0r)
endif()
foreach(component IN LISTS qm_components)
  set(package ${qm_package_${component}})
  install(FILES ${qm_packaging}/copyright ${qm_docs}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
  if(EXISTS ${qm_packaging}/lintian/${package})
    install(FILES ${qm_packaging}/lintian/${package} DESTINATION share/lintian/overrides
            COMPONENT ${component})
  endif()
endforeach()

# The newest changelog entry names the version being packaged.
file(STRINGS ${qm_packaging}/changelog qm_changelog_head LIMIT_COUNT 1)
if(NOT qm_changelog_head MATCHES "^quivermark \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for version ${PROJECT_VERSION} on top")
endif()

# The Debian packages: <package>_<version>_<arch>.deb, each with the library
# dependencies of its own programs worked out by dpkg-shlibdeps (dpkg-dev).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qm_components})
set(CPACK_PACKAGE_NAME quivermark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quivermark developers")
set(CPACK_PACKAGE_CONTACT "Quivermark developers <maintainers@quivermark.org>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE quivermark)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(qm_about
"Quivermark gives video clips and animated GIFs the line boil look of
hand-drawn animation: every frame is pushed around in small regions, more
strongly along colour edges, so outlines shimmer from drawing to drawing.
Chromatic aberration, grain, TV static, blotchy noise and scanlines can be
laid over the boil.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quivermark-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"line boil look of hand-drawn animation for video clips (service, renderer)
${qm_about}

This package holds the programs that need no window: the service that serves
Quivermark's page to a browser (quivermark-server) and the command-line
renderer for scripts, batches and render farms (quivermark-render), with the
page's files. Results are saved as H.264 MP4, animated GIF, WebM or ProRes
MOV.")
# The headings' face is a link into fonts-ebgaramond. Without ffmpeg renders
# are silent MP4s only. OpenCV's video and image libraries are loaded when
# first used rather than linked (video/opencv_files.h), so the packages that
# hold them are named here: the linker's list leaves them out.
set(qm_loaded_late)
find_program(QM_DPKG_QUERY dpkg-query)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND QM_DPKG_QUERY)
  foreach(qm_module opencv_videoio opencv_imgcodecs)
    get_target_property(qm_file ${qm_module} IMPORTED_LOCATION_RELEASE)
    get_filename_component(qm_file "${qm_file}" REALPATH)
    execute_process(COMMAND ${QM_DPKG_QUERY} -S "${qm_file}" OUTPUT_VARIABLE qm_owner
      RESULT_VARIABLE qm_status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(qm_status EQUAL 0)
      string(REGEX REPLACE ":.*" "" qm_owner "${qm_owner}")
      string(APPEND qm_loaded_late ", ${qm_owner}")
    else()
      message(WARNING "no Debian package holds ${qm_file}: the packages will not depend on it")
    endif()
  endforeach()
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "fonts-ebgaramond${qm_loaded_late}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "ffmpeg")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME quivermark)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
"line boil look of hand-drawn animation for video clips (desktop program)
${qm_about}

This package holds the desktop program, which shows Quivermark's page in a
window of its own and saves results through the system's Save dialog. The
page's files come with quivermark-tools; the frei0r plugin for video editors
is quivermark-frei0r.")
# Revealing a saved file falls back to xdg-open.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "quivermark-tools (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "ffmpeg, xdg-utils")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "quivermark-frei0r")

set(CPACK_DEBIAN_FREI0R_PACKAGE_NAME quivermark-frei0r)
set(CPACK_DEBIAN_FREI0R_DESCRIPTION
"line boil look of hand-drawn animation for video clips (frei0r plugin)
${qm_about}

This package holds the effect as a frei0r plugin for ffmpeg, MLT (Kdenlive,
Shotcut) and GStreamer, with its Kdenlive effect description.")
# The plugin's dependencies are worked out by cmake/package_prepare.cmake:
# CPack's own run would also call ldconfig from the maintainer scripts for
# any shared object under /usr/lib, which a plugin outside the linker's
# folders has no use for.
set(CPACK_DEBIAN_FREI0R_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_FREI0R_PACKAGE_SECTION video)
set(CPACK_DEBIAN_FREI0R_PACKAGE_SUGGESTS "kdenlive | ffmpeg | melt")

set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_prepare.cmake)
include(CPack)
