# Documents as Debian installs them: man pages and changelogs compressed with gzip -9n
# (cmake/gzip.cmake), and a copyright file, in /usr/share/doc/<package>.

function(tolvane_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake VERBATIM)
endfunction()

set(tolvane_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
tolvane_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${tolvane_changelog})
# One target builds it, which every package's copy is installed from.
add_custom_target(tolvane_changelog ALL DEPENDS ${tolvane_changelog})

# tolvane_install_docs(PACKAGE COMPONENT [MAN_PAGE...]): the package's documents, installed
# with the component that makes the package.
function(tolvane_install_docs package component)
  set(built)
  foreach(page ${ARGN})
    get_filename_component(name ${page} NAME)
    set(compressed ${PROJECT_BINARY_DIR}/${name}.gz)
    tolvane_gzip(${page} ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    list(APPEND built ${compressed})
  endforeach()
  if(built)
    add_custom_target(${package}_man_pages ALL DEPENDS ${built})
  endif()
  install(FILES ${tolvane_changelog} ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()
