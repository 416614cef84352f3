# Installs the two libraries and their public headers, and the files that find
# them: tarnwickConfig.cmake with tarnwickTargets (tarnwick::dat,
# tarnwick::common) and tarnwickConfigVersion.cmake for find_package, and
# tarnwick.pc for pkg-config; the tool and the checker when they are built; and
# the licence.
include(CMakePackageConfigHelpers)

set(TARNWICK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnwick)

install(TARGETS tarnwick_dat tarnwick_common
  EXPORT tarnwickTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tarnwick_development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tarnwick_runtime NAMELINK_COMPONENT tarnwick_development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tarnwick_runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/common/include/ ${PROJECT_SOURCE_DIR}/dat/include/
                  ${PROJECT_BINARY_DIR}/dat/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT tarnwick_development
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT tarnwickTargets
  NAMESPACE tarnwick::
  DESTINATION ${TARNWICK_CMAKE_DIR}
  COMPONENT tarnwick_development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarnwickConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarnwickConfig.cmake
  INSTALL_DESTINATION ${TARNWICK_CMAKE_DIR})
# While the major version is 0 a minor release may break the API (CHANGELOG.md), so
# a request for 0.1 is not met by 0.2.0; from 1.0 on, the major version decides.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TARNWICK_COMPATIBILITY SameMinorVersion)
else()
  set(TARNWICK_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarnwickConfigVersion.cmake
  COMPATIBILITY ${TARNWICK_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/tarnwickConfig.cmake ${PROJECT_BINARY_DIR}/tarnwickConfigVersion.cmake
  DESTINATION ${TARNWICK_CMAKE_DIR}
  COMPONENT tarnwick_development)

# The .pc file finds its prefix from its own location, so the installed tree
# can be moved (and `cmake --install --prefix` needs no reconfigure).
set(TARNWICK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TARNWICK_PC_TO_PREFIX /prefix/${TARNWICK_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" TARNWICK_PC_TO_PREFIX "${TARNWICK_PC_TO_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(TARNWICK_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(TARNWICK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarnwick.pc.in ${PROJECT_BINARY_DIR}/tarnwick.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarnwick.pc DESTINATION ${TARNWICK_PC_DIR} COMPONENT tarnwick_development)

# bin/tarnwick and bin/create_particle_hook_parity, for the builds that make them.
foreach(tool tarnwick_cli tarnwick_checker)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tarnwick_tools)
  endif()
endforeach()
# The tool's manual page and bash completion, generated from its help texts.
if(TARGET tarnwick_help_pages)
  install(FILES ${TARNWICK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tarnwick_tools)
  install(FILES ${TARNWICK_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          COMPONENT tarnwick_tools)
endif()
# A shared library beside the tools: they find it from where they are installed.
get_target_property(tarnwick_dat_type tarnwick_dat TYPE)
if(tarnwick_dat_type STREQUAL "SHARED_LIBRARY" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  foreach(tool tarnwick_cli tarnwick_checker)
    if(TARGET ${tool})
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
  endforeach()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tarnwick_runtime)
