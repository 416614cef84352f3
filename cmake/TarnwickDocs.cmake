# Documentation built from the sources: the manual page tarnwick(1) and the bash
# completion script, both generated at build time from the help texts of the
# built tool (cmake/tarnwick_help_pages.cmake); and the API reference from the
# public headers' comments (`docs` target, with Doxygen when it is found).

if(TARGET tarnwick_cli)
  set(TARNWICK_MAN_PAGE ${PROJECT_BINARY_DIR}/doc/man/tarnwick.1)
  set(TARNWICK_COMPLETION ${PROJECT_BINARY_DIR}/doc/bash-completion/tarnwick)
  add_custom_command(OUTPUT ${TARNWICK_MAN_PAGE} ${TARNWICK_COMPLETION}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:tarnwick_cli> -DVERSION=${PROJECT_VERSION}
            -DMAN_PAGE=${TARNWICK_MAN_PAGE} -DCOMPLETION=${TARNWICK_COMPLETION}
            -P ${PROJECT_SOURCE_DIR}/cmake/tarnwick_help_pages.cmake
    DEPENDS tarnwick_cli ${PROJECT_SOURCE_DIR}/cmake/tarnwick_help_pages.cmake
    COMMENT "Generating tarnwick.1 and the bash completion from the tool's help"
    VERBATIM)
  add_custom_target(tarnwick_help_pages ALL DEPENDS ${TARNWICK_MAN_PAGE} ${TARNWICK_COMPLETION})
endif()

# The API reference: `cmake --build build --target docs` writes build/doc/api/html/index.html
# (in this project's own build only: a project that adds this tree gets no `docs` target).
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND AND PROJECT_IS_TOP_LEVEL)
  set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/doc/api)
  set(DOXYGEN_PROJECT_NAME tarnwick)
  set(DOXYGEN_PROJECT_BRIEF "${PROJECT_DESCRIPTION}")
  set(DOXYGEN_EXTRACT_ALL YES)
  set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
  set(DOXYGEN_GENERATE_LATEX NO)
  set(DOXYGEN_WARN_IF_UNDOCUMENTED NO)
  set(DOXYGEN_FULL_PATH_NAMES YES)
  set(DOXYGEN_STRIP_FROM_PATH ${PROJECT_SOURCE_DIR}/common/include ${PROJECT_SOURCE_DIR}/dat/include
                              ${PROJECT_BINARY_DIR}/dat/include)
  set(DOXYGEN_PREDEFINED TARNWICK_DAT_EXPORT=)
  set(DOXYGEN_EXCLUDE_SYMBOLS "*::detail" "*::detail::*")
  doxygen_add_docs(docs ${PROJECT_SOURCE_DIR}/common/include ${PROJECT_SOURCE_DIR}/dat/include
                   ${PROJECT_BINARY_DIR}/dat/include
    COMMENT "API reference from the public headers into ${PROJECT_BINARY_DIR}/doc/api/html")
endif()
