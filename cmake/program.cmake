# tolvane_program(TARGET SOURCE...): one of the two programs, built and installed alike: at the
# top of the build folder, where the README's commands run it from; with wmain and the
# application manifest on Windows; installed with the tool's component, and stripped as Debian
# strips, of .comment and .note too, which hold nothing a user of the binary needs.
function(tolvane_program target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE tolvane_warnings)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  if(MINGW)
    target_link_options(${target} PRIVATE -municode)  # wmain, for arguments in UTF-16
  endif()
  # The application manifest: long paths, and the versions of Windows the program knows.
  # Visual Studio's linker merges a .manifest source into the one it writes; mingw-w64 links it
  # as a resource.
  if(MSVC)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/cli/tolvane.manifest)
  elseif(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/cli/tolvane.rc)
  endif()
  if(NOT TOLVANE_INSTALL)
    return()
  endif()
  if(WIN32)
    install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT tool)
  else()
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND strip --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${target}\")
      endif()" COMPONENT tool)
  endif()
endfunction()
