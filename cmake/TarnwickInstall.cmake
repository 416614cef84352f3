# Installs the two libraries and their public headers, and the files that find
# them: tarnwickConfig.cmake with tarnwickTargets (tarnwick::dat,
# tarnwick::common) and tarnwickConfigVersion.cmake for find_package, and
# tarnwick.pc for pkg-config.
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
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarnwickConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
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
