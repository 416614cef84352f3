# tarnwick_cli_bench: `tarnwick test` and `tarnwick extract --all` on the
# reference archive beside the floor of reading every entry once through the
# library, on 1 and 2 threads: in the benchmark's own process, and as a
# process of its own (tarnwick_cli_bench_floor) as the tool runs. Runs the
# built tool as a child process.
#   build/bench/tarnwick_cli_bench
add_executable(tarnwick_cli_bench_floor cli_bench_floor.cpp)
target_link_libraries(tarnwick_cli_bench_floor PRIVATE tarnwick::dat)
add_executable(tarnwick_cli_bench cli_bench.cpp)
target_compile_definitions(tarnwick_cli_bench PRIVATE
  TARNWICK_BENCH_TOOL="$<TARGET_FILE:tarnwick_cli>"
  TARNWICK_BENCH_FLOOR="$<TARGET_FILE:tarnwick_cli_bench_floor>"
  TARNWICK_BENCH_REFERENCE_ARCHIVE="${PROJECT_BINARY_DIR}/reference/client_portal.dat"
  TARNWICK_BENCH_SCRATCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/cli_scratch")
target_link_libraries(tarnwick_cli_bench PRIVATE tarnwick::dat benchmark::benchmark benchmark::benchmark_main)
add_dependencies(tarnwick_cli_bench tarnwick_cli tarnwick_cli_bench_floor tarnwick_reference_archive)
