# cmake -DMODE=<case> -DSOURCE_DIR=... -DBINARY_DIR=... -DWORK_DIR=... -DPREFIX=...
#       -DGENERATOR=... -DCXX_COMPILER=... [-DCXX_LAUNCHER=...] -DCXX_FLAGS=... -DLINK_FLAGS=...
#       -DPKG_CONFIG=... -DARCHIVE=... -DEXPECTED=... -P run_package_test.cmake
# One case of the package tests (see CMakeLists.txt beside this file):
#   install           installs the build tree into PREFIX (a fresh directory)
#   find_package      builds examples/ against PREFIX with find_package, runs it
#   pkg_config        compiles the example with the flags pkg-config gives for PREFIX, runs it
#   consumer_headers  compiles each installed header alone with strict warnings
#   add_subdirectory  builds examples/ inside a project that adds this tree; only the
#                     library and the example are built, and nothing leaks into the parent

# Runs a command; on failure stops with its output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Configures and builds the CMake project in `source` into `build`.
function(build_project source build)
  file(REMOVE_RECURSE ${build})
  set(launcher "")
  if(CXX_LAUNCHER)
    set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER})
  endif()
  run(${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${launcher}
      -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS} -DCMAKE_PREFIX_PATH=${PREFIX} ${ARGN})
  run(${CMAKE_COMMAND} --build ${build})
  set(build_output "${run_output}" PARENT_SCOPE)
endfunction()

# Runs the example on the reference archive and compares what it prints.
function(check_example executable)
  run(${executable} ${ARCHIVE})
  file(READ ${EXPECTED} expected)
  if(NOT run_output STREQUAL expected)
    file(WRITE ${executable}.out "${run_output}")
    message(FATAL_ERROR "${executable} printed (kept in ${executable}.out):\n${run_output}\nexpected:\n${expected}")
  endif()
endfunction()

set(case_dir ${WORK_DIR}/${MODE})

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX})
  foreach(file include/tarnwick_dat/lib.hpp include/tarnwick_dat/version.hpp include/tarnwick_common/try.hpp)
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  file(GLOB_RECURSE config ${PREFIX}/*/tarnwickConfig.cmake)
  file(GLOB_RECURSE pc ${PREFIX}/*/tarnwick.pc)
  if(NOT config OR NOT pc)
    message(FATAL_ERROR "package files missing: config '${config}', pkg-config '${pc}'")
  endif()

elseif(MODE STREQUAL "find_package")
  build_project(${SOURCE_DIR}/examples ${case_dir} -DCMAKE_BUILD_TYPE=Release)
  check_example(${case_dir}/archive_summary)

elseif(MODE STREQUAL "pkg_config")
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is not installed (tools/install_deps.sh installs it)")
  endif()
  file(GLOB_RECURSE pc ${PREFIX}/*/tarnwick.pc)
  get_filename_component(pc_dir "${pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --modversion tarnwick)
  string(STRIP "${run_output}" version)
  if(NOT version STREQUAL "0.2.0")
    message(FATAL_ERROR "pkg-config reports version '${version}'")
  endif()
  run(${PKG_CONFIG} --cflags --libs tarnwick)
  separate_arguments(pkg_flags UNIX_COMMAND "${run_output}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
  file(REMOVE_RECURSE ${case_dir})
  file(MAKE_DIRECTORY ${case_dir})
  run(${CXX_COMPILER} -std=c++23 -O2 ${cxx_flags} ${SOURCE_DIR}/examples/archive_summary.cpp ${pkg_flags}
      -o ${case_dir}/archive_summary)
  check_example(${case_dir}/archive_summary)

elseif(MODE STREQUAL "consumer_headers")
  build_project(${SOURCE_DIR}/tests/package/consumer ${case_dir} -DCMAKE_BUILD_TYPE=Release)

elseif(MODE STREQUAL "add_subdirectory")
  # No build type: the tree must leave the parent's (empty) choice alone.
  build_project(${SOURCE_DIR}/tests/package/embed ${case_dir} -DTARNWICK_TREE=${SOURCE_DIR})
  check_example(${case_dir}/example/archive_summary)
  file(READ ${case_dir}/embedding.txt embedding)
  set(expected_embedding
      "targets=tarnwick_common;tarnwick_dat\nbuild_type=\nparent_options=\ninterface_options=\nexample_options=\n")
  if(NOT embedding STREQUAL expected_embedding)
    message(FATAL_ERROR "the embedded tree changed the parent's build:\n${embedding}expected:\n${expected_embedding}")
  endif()
  foreach(product reference fuzz tests bench tools verify cli)
    if(EXISTS ${case_dir}/tarnwick/${product})
      message(FATAL_ERROR "the embedded tree built '${product}'")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
