# Run by CPack on the staged files of every component (one folder each in
# CPACK_TEMPORARY_DIRECTORY) before it makes the Debian packages:
# - in quivermark-tools the headings' face is a link to the file of
#   fonts-ebgaramond (a dependency of the package) instead of a copy;
#   relative, as Debian wants links within /usr;
# - the programs and the plugin lose the sections Debian's packages strip
#   (.comment, .note), as dh_strip does;
# - quivermark-frei0r's dependencies are worked out from the plugin by
#   dpkg-shlibdeps here, where CPack's own run would also add ldconfig calls
#   to its maintainer scripts (package.cmake).
# Variables set here are seen by CPack's Debian generator that runs next.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")

set(fonts "${staged}/tools${prefix}/share/quivermark/fonts")
if(IS_DIRECTORY "${staged}/tools")
  file(MAKE_DIRECTORY "${fonts}")
  file(REMOVE "${fonts}/EBGaramond12-Bold.otf")
  file(CREATE_LINK ../../fonts/opentype/ebgaramond/EBGaramond12-Bold.otf
       "${fonts}/EBGaramond12-Bold.otf" SYMBOLIC)
endif()

find_program(QM_STRIP strip REQUIRED)
file(GLOB programs "${staged}/*${prefix}/bin/*")
file(GLOB plugins "${staged}/*${prefix}/lib/frei0r-1/*.so")
foreach(file IN LISTS programs plugins)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  set(options --remove-section=.comment --remove-section=.note)
  list(FIND plugins "${file}" plugin)  # (IN_LIST needs a policy CPack does not set)
  if(NOT plugin EQUAL -1)
    list(APPEND options --strip-unneeded)
  endif()
  execute_process(COMMAND "${QM_STRIP}" ${options} "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${file}")
  endif()
endforeach()

if(IS_DIRECTORY "${staged}/frei0r")
  find_program(QM_SHLIBDEPS dpkg-shlibdeps REQUIRED)
  # dpkg-shlibdeps runs in a source tree: an empty debian/control does.
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/frei0r-shlibdeps")
  file(REMOVE_RECURSE "${tree}")
  file(WRITE "${tree}/debian/control" "")
  file(GLOB plugins "${staged}/frei0r${prefix}/lib/frei0r-1/*.so")
  execute_process(COMMAND "${QM_SHLIBDEPS}" -O --ignore-missing-info ${plugins}
    WORKING_DIRECTORY "${tree}"
    OUTPUT_VARIABLE found
    ERROR_VARIABLE errors
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REMOVE_RECURSE "${tree}")
  if(NOT status EQUAL 0 OR NOT found MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps failed on the plugin: ${errors}")
  endif()
  set(CPACK_DEBIAN_FREI0R_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
