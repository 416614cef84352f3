# tarnwick_cli_bench: `tarnwick test` and `tarnwick extract --all` on the
# reference archive beside the floor of reading every entry once through the
# library, on 1 and 2 threads. Runs the built tool as a child process.
#   build/bench/tarnwick_cli_bench
add_executable(tarnwick_cli_bench cli_bench.cpp)
target_compile_definitions(tarnwick_cli_bench PRIVATE
  TARNWICK_BENCH_TOOL="$<TARGET_FILE:tarnwick_cli>"
  TARNWICK_BENCH_REFERENCE_ARCHIVE="${PROJECT_BINARY_DIR}/reference/client_portal.dat"
  TARNWICK_BENCH_SCRATCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/cli_scratch")
target_link_libraries(tarnwick_cli_bench PRIVATE tarnwick::dat benchmark::benchmark benchmark::benchmark_main)
add_dependencies(tarnwick_cli_bench tarnwick_cli tarnwick_reference_archive)
