# Run by CPack on the staged files before it makes a package: in the Debian
# package the headings' face is a link to the file of fonts-ebgaramond (a
# dependency of the package) instead of a copy. Relative, as Debian wants
# links within /usr.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(fonts "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/quivermark/fonts")
file(MAKE_DIRECTORY "${fonts}")
file(REMOVE "${fonts}/EBGaramond12-Bold.otf")
file(CREATE_LINK ../../fonts/opentype/ebgaramond/EBGaramond12-Bold.otf
     "${fonts}/EBGaramond12-Bold.otf" SYMBOLIC)
