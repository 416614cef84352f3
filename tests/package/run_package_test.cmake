# cmake -DMODE=<case> -DSOURCE_DIR=... -DBINARY_DIR=... -DWORK_DIR=... -DPREFIX=...
#       -DGENERATOR=... -DCXX_COMPILER=... [-DCXX_LAUNCHER=...] -DCXX_FLAGS=... -DLINK_FLAGS=...
#       -DPKG_CONFIG=... -DARCHIVE=... -DEXPECTED=... -P run_package_test.cmake
# One case of the package tests (see CMakeLists.txt beside this file):
#   install           installs the build tree into PREFIX (a fresh directory): the libraries,
#                     the headers (the umbrella header naming every other one), the package
#                     files, bin/tarnwick and bin/create_particle_hook_parity, which run, the
#                     manual page (read with man -l), the bash completion (sourced and asked
#                     to complete) and the licence
#   version_requests  find_package(tarnwick VERSION) against PREFIX for versions around
#                     this one: while the major version is 0, only the same minor version
#                     at or below it is accepted
#   library_only      configures this tree with the library preset while every other
#                     package is refused, builds and installs the library alone
#   shared            configures this tree with the tool preset and BUILD_SHARED_LIBS=ON,
#                     builds and installs it; the library exports the public API only, and
#                     the installed tool, checker and example run with it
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
  # The umbrella header names every other public header of the library.
  file(READ ${PREFIX}/include/tarnwick_dat/tarnwick.hpp umbrella)
  file(GLOB_RECURSE headers RELATIVE ${PREFIX}/include ${PREFIX}/include/tarnwick_dat/*.hpp)
  foreach(header IN LISTS headers)
    string(FIND "${umbrella}" "#include \"${header}\"" at)
    if(at EQUAL -1 AND NOT header STREQUAL "tarnwick_dat/tarnwick.hpp")
      message(FATAL_ERROR "tarnwick_dat/tarnwick.hpp does not include ${header}")
    endif()
  endforeach()
  # The tool and the checker run from the prefix; the licence is beside the documentation.
  run(${PREFIX}/bin/tarnwick --version)
  if(NOT run_output MATCHES "^tarnwick 0\\.2\\.0\n$")
    message(FATAL_ERROR "bin/tarnwick --version printed '${run_output}'")
  endif()
  run(${PREFIX}/bin/create_particle_hook_parity --list)
  if(NOT run_output MATCHES "round_trip_every_retail_physics_script: test\n.*5 tests, 0 benchmarks\n$")
    message(FATAL_ERROR "bin/create_particle_hook_parity --list printed '${run_output}'")
  endif()
  # The manual page reads with man -l and covers every subcommand the tool names.
  run(${PREFIX}/bin/tarnwick --help)
  string(REGEX REPLACE ".*\nSubcommands:\n" "" subcommands "${run_output}")
  string(REGEX REPLACE "\n\n.*" "" subcommands "${subcommands}")
  string(REGEX MATCHALL "(^|\n)  [a-z][a-z-]*" subcommands "${subcommands}")
  list(TRANSFORM subcommands STRIP)
  list(LENGTH subcommands subcommand_count)
  if(subcommand_count LESS 7)
    message(FATAL_ERROR "bin/tarnwick --help names the subcommands '${subcommands}'")
  endif()
  set(ENV{MANPAGER} cat)
  set(ENV{MANWIDTH} 100)
  run(man -l ${PREFIX}/share/man/man1/tarnwick.1)
  set(page "${run_output}")
  foreach(expected "NAME\n +tarnwick - look inside" "SYNOPSIS\n +tarnwick \\[OPTIONS\\] SUBCOMMAND" "\n +(-V,)?--version\n"
                   "\n +-h,--help\n +Print this help message and exit\n")
    if(NOT page MATCHES "${expected}")
      message(FATAL_ERROR "man -l tarnwick.1 shows no '${expected}':\n${page}")
    endif()
  endforeach()
  foreach(subcommand IN LISTS subcommands)
    if(NOT page MATCHES "\n   ${subcommand}\n" OR NOT page MATCHES "\n +tarnwick ${subcommand} ")
      message(FATAL_ERROR "man -l tarnwick.1 has no section for '${subcommand}':\n${page}")
    endif()
  endforeach()
  # The bash completion, sourced into bash: WORDS (the last one being completed) = OFFERED.
  set(completion ${PREFIX}/share/bash-completion/completions/tarnwick)
  list(JOIN subcommands " " all_subcommands)
  foreach(case "tarnwick l=ls" "tarnwick ex=extract" "tarnwick =${all_subcommands}" "tarnwick --v=--version"
               "tarnwick ls --j=--json" "tarnwick ls -l --pr=--prefix" "tarnwick extract a.dat --f=--force"
               "tarnwick extract a.dat -o out --a=--all --allow-overlap" "tarnwick info --x=" "tarnwick info a.dat=")
    string(REGEX MATCH "^([^=]*)=(.*)$" case "${case}")
    set(words "${CMAKE_MATCH_1}")
    set(offered "${CMAKE_MATCH_2}")
    if(words MATCHES " $")
      set(words "${words}''")
    endif()
    run(bash --norc --noprofile -c "source '${completion}' && complete -p tarnwick >/dev/null && COMP_WORDS=(${words}) &&
        COMP_CWORD=$((\${#COMP_WORDS[@]} - 1)) && _tarnwick && echo \"\${COMPREPLY[*]}\"")
    string(STRIP "${run_output}" got)
    if(NOT got STREQUAL offered)
      message(FATAL_ERROR "completing '${words}' offered '${got}', expected '${offered}'")
    endif()
  endforeach()
  file(GLOB_RECURSE license ${PREFIX}/share/doc/*/LICENSE)
  if(NOT license STREQUAL "${PREFIX}/share/doc/tarnwick/LICENSE")
    message(FATAL_ERROR "LICENSE installed as '${license}'")
  endif()
  run(${CMAKE_COMMAND} -E compare_files ${license} ${SOURCE_DIR}/LICENSE)

elseif(MODE STREQUAL "version_requests")
  # REQUEST=FOUND pairs; the version installed is 0.2.0.
  foreach(pair 0.2=1 0.2.0=1 0.1=0 0.1.9=0 0.3=0 0.2.1=0 1.0=0 0=0)
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 request)
    list(GET pair 1 expected)
    set(dir ${case_dir}/${request})
    file(REMOVE_RECURSE ${dir})
    file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(request LANGUAGES NONE)\n"
         "find_package(tarnwick ${request})\nfile(WRITE \${CMAKE_BINARY_DIR}/found.txt \"\${tarnwick_FOUND}\")\n")
    run(${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${PREFIX})
    file(READ ${dir}/build/found.txt found)
    if(found AND NOT expected OR NOT found AND expected)
      message(FATAL_ERROR "find_package(tarnwick ${request}) against 0.2.0: found '${found}', expected ${expected}")
    endif()
  endforeach()

elseif(MODE STREQUAL "library_only")
  # Every package the other parts use is refused: configuring must not look for them.
  set(refused "")
  foreach(package GTest benchmark OpenSSL ZLIB CLI11 nlohmann_json)
    list(APPEND refused -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
  endforeach()
  set(launcher "")
  if(CXX_LAUNCHER)
    set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER})
  endif()
  file(REMOVE_RECURSE ${case_dir})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset library -B ${case_dir}/build -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${launcher} ${refused})
  run(${CMAKE_COMMAND} --build ${case_dir}/build)
  run(${CMAKE_COMMAND} --install ${case_dir}/build --prefix ${case_dir}/prefix)
  foreach(file include/tarnwick_dat/tarnwick.hpp share/doc/tarnwick/LICENSE)
    if(NOT EXISTS ${case_dir}/prefix/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  file(GLOB built_tools ${case_dir}/prefix/bin/*)
  if(built_tools)
    message(FATAL_ERROR "the library alone installed ${built_tools}")
  endif()

elseif(MODE STREQUAL "shared")
  # The library shared, with the tool and the checker linked to it, installed.
  set(launcher "")
  if(CXX_LAUNCHER)
    set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER})
  endif()
  file(REMOVE_RECURSE ${case_dir})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset tool -B ${case_dir}/build -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${launcher} -DBUILD_SHARED_LIBS=ON)
  run(${CMAKE_COMMAND} --build ${case_dir}/build)
  set(prefix ${case_dir}/prefix)
  run(${CMAKE_COMMAND} --install ${case_dir}/build --prefix ${prefix})
  file(GLOB_RECURSE library ${prefix}/*/libtarnwick_dat.so.0.2)
  if(NOT library)
    message(FATAL_ERROR "no libtarnwick_dat.so.0.2 installed under ${prefix}")
  endif()
  # Every symbol the library exports belongs to the public API: a name of the
  # public namespaces whose classes the installed headers define and whose
  # functions and members they declare, or a standard-library template
  # instantiated over public types. Nothing of the internal namespaces
  # (chain, file, writer, detail) nor of an anonymous one.
  file(GLOB_RECURSE headers ${prefix}/include/tarnwick_dat/*.hpp ${prefix}/include/tarnwick_common/*.hpp)
  set(api "")
  foreach(header IN LISTS headers)
    file(READ ${header} text)
    string(APPEND api "${text}\n")
  endforeach()
  string(REGEX MATCHALL "namespace [a-z_:]+ {" namespaces "${api}")
  string(REGEX REPLACE "namespace ([a-z_:]+) {" "\\1" namespaces "${namespaces}")
  string(REPLACE "::" ";" namespaces "${namespaces}")
  list(REMOVE_DUPLICATES namespaces)
  list(REMOVE_ITEM namespaces writer)  # declares writer::File, a class kept inside the library
  run(nm -D --defined-only --demangle ${library})
  string(REPLACE ";" "<semicolon>" symbols "${run_output}")
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(count 0)
  set(wrong "")
  foreach(line IN LISTS symbols)
    if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(symbol MATCHES "tarnwick_dat::(chain|file|writer|detail)::[A-Za-z_]+[^A-Za-z_:]|::detail::|anonymous namespace")
      if(NOT symbol MATCHES "^tarnwick_dat::DatWriter::open_file\\(std::unique_ptr<tarnwick_dat::writer::File")
        list(APPEND wrong "${symbol}")
        continue()
      endif()
    endif()
    # The entity named: template arguments and the parameter list taken off,
    # the return type of a template instance too.
    string(REGEX REPLACE "^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for) " "" entity "${symbol}")
    foreach(pass RANGE 8)
      string(REGEX REPLACE "<[^<>]*>" "" entity "${entity}")
    endforeach()
    string(REGEX REPLACE "\\(.*$" "" entity "${entity}")
    string(REGEX REPLACE "\\[abi:[a-z0-9]+\\]" "" entity "${entity}")
    string(REGEX REPLACE "^.* ([^ ]*::operator.*)$" "\\1" entity "${entity}")
    string(REGEX REPLACE "^[^ ]* ([^ ]+)$" "\\1" entity "${entity}")
    if(entity MATCHES "^(std|__gnu_cxx)::")
      continue()
    endif()
    if(NOT entity MATCHES "^tarnwick_(dat|common)::")
      list(APPEND wrong "${symbol}")
      continue()
    endif()
    string(REGEX REPLACE "::operator.*$" "" scope "${entity}")
    string(REPLACE "::" ";" parts "${scope}")
    list(POP_BACK parts member)
    set(known TRUE)
    foreach(part IN LISTS parts)
      list(FIND namespaces ${part} at)
      if(at EQUAL -1 AND NOT api MATCHES "(class|struct) (TARNWICK_DAT_EXPORT )?${part}( final)? *[:{]")
        set(known FALSE)
      endif()
    endforeach()
    string(REGEX REPLACE "^~" "" member "${member}")
    # A record's field sites are declared by TW_FIELD(name, type) as name_site.
    string(REGEX REPLACE "^([a-z_]+)_site$" "TW_FIELD\\\\(\\1," member "${member}")
    if(NOT known OR NOT api MATCHES "[^A-Za-z0-9_]${member}[^A-Za-z0-9_]")
      list(APPEND wrong "${symbol}")
    endif()
  endforeach()
  if(count LESS 50 OR wrong)
    list(JOIN wrong "\n" wrong)
    string(REPLACE "<semicolon>" ";" wrong "${wrong}")
    message(FATAL_ERROR "${library} exports ${count} symbols; not of the public API:\n${wrong}")
  endif()
  # The tools run from the prefix with the installed library; the example builds against it.
  run(readelf -d ${prefix}/bin/tarnwick)
  if(NOT run_output MATCHES "NEEDED[^\n]*libtarnwick_dat\\.so\\.0\\.2")
    message(FATAL_ERROR "bin/tarnwick does not use the shared library:\n${run_output}")
  endif()
  run(${prefix}/bin/tarnwick --version)
  run(${prefix}/bin/tarnwick test ${ARCHIVE})
  set(ENV{TARNWICK_PORTAL_DAT} ${ARCHIVE})
  run(${prefix}/bin/create_particle_hook_parity --quiet)
  set(PREFIX ${prefix})
  build_project(${SOURCE_DIR}/examples ${case_dir}/example -DCMAKE_BUILD_TYPE=Release)
  check_example(${case_dir}/example/archive_summary)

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
