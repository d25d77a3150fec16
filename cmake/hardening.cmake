# Debian's hardening flags, as dpkg-buildflags gives them with every hardening
# feature on (fortified functions, stack protector, read-only relocations
# bound at load time, PIE): every program and the plugin are built with
# them, as Debian builds its packages. The optimisation and debug flags stay
# those of the build type. Not for sanitizer or fuzzing builds, nor where
# dpkg-buildflags is missing (it comes with dpkg-dev).
option(QM_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT QM_HARDENING OR QM_SANITIZE OR QM_FUZZ)
  return()
endif()
find_program(QM_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QM_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: built without Debian's hardening flags")
  return()
endif()

# The flags of one kind, without those of optimisation, debugging and file
# prefixes.
function(qm_debian_flags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${QM_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${text}")
  list(FILTER flags EXCLUDE REGEX "^-(O|g|ffile-prefix-map=|fdebug-prefix-map=)")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

qm_debian_flags(CPPFLAGS qm_cppflags)
qm_debian_flags(CFLAGS qm_cflags)
qm_debian_flags(CXXFLAGS qm_cxxflags)
qm_debian_flags(LDFLAGS qm_ldflags)
add_compile_options(${qm_cppflags})
foreach(flag IN LISTS qm_cflags)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS qm_cxxflags)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${qm_ldflags})
list(JOIN qm_cppflags " " qm_shown)
list(JOIN qm_cxxflags " " qm_shown_cxx)
list(JOIN qm_ldflags " " qm_shown_ld)
message(STATUS "Debian's hardening flags: ${qm_shown} ${qm_shown_cxx} ${qm_shown_ld}")
