# Read by cpack for each generator, when it packages (CPACK_PROJECT_CONFIG_FILE). A Debian
# package's Depends come from dpkg-shlibdeps; without it CPack would leave them out and build a
# package that installs without the libraries its programs need, so it stops instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(tolvane_dpkg_shlibdeps dpkg-shlibdeps)
  if(NOT tolvane_dpkg_shlibdeps)
    message(FATAL_ERROR "cpack -G DEB needs dpkg-shlibdeps to find the packages' dependencies: "
                        "apt-get install dpkg-dev")
  endif()
endif()
