# What running and installing the system need, after every target exists: the programs' build
# dependencies on the catalogs they load, the target qarden_programs (the programs and catalogs
# that scripts/run builds, without the tests), and the install rules:
#   PREFIX/bin                      the programs, with the run path $ORIGIN/../lib
#   PREFIX/lib                      the shared libraries, with the same run path
#   PREFIX/share/qarden/resources   the catalogs (nlsbridge finds them from PREFIX/bin)
#   PREFIX/lib/systemd/system       the unit qarden.service, its ExecStart in PREFIX/bin
set(qarden_program_targets qarden svcctl eventlog regtool dropjob platform_selfcheck qweb)
set(qarden_library_targets platform ucstring nlsbridge qclient glyphkit)

add_custom_target(qarden_programs)
add_dependencies(qarden_programs qarden_resources)
foreach(program ${qarden_program_targets})
  if(TARGET ${program})
    # The programs load catalogs at run time (texts, message files): a build of one program
    # brings its catalogs up to date.
    add_dependencies(${program} qarden_resources)
    add_dependencies(qarden_programs ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
foreach(library ${qarden_library_targets})
  if(TARGET ${library})
    set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
    install(TARGETS ${library} LIBRARY DESTINATION lib)
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/outside/resources/ DESTINATION share/qarden/resources
        FILES_MATCHING PATTERN "*.cat")
install(CODE "set(QARDEN_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/dist/systemd/qarden.service\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_unit.cmake)
