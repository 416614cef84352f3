# Runs the checker once and holds its exit status and output to a list of
# expectations. Called as
#   cmake -DCHECKER=<executable> -DTARNWICK=<tarnwick tool> -DEXPECT_FILE=<file> -P run_checker.cmake
#
# EXPECT_FILE holds one directive per line (blank lines are skipped):
#   env NAME=VALUE          run with NAME set to VALUE (VALUE may be empty)
#   unset NAME              run with NAME removed from the environment
#   arg TEXT                one command-line argument
#   digest NAME ARCHIVE ID  SHA-256 of file ID of ARCHIVE (through tarnwick cat),
#                           written %NAME% in the TEXT of the lines below
#   exit N                  the exit status must be N
#   stdout TEXT             standard output must contain TEXT
#   stderr TEXT             standard error must contain TEXT
#   !stdout TEXT            standard output must not contain TEXT
#   !stderr TEXT            standard error must not contain TEXT
#   count N stdout TEXT     standard output must contain TEXT exactly N times
#   count N stderr TEXT     (likewise for standard error)
# In TEXT, the two characters \n stand for a line feed. Nothing here splits
# TEXT on semicolons or brackets: every value stays a single quoted string.
cmake_minimum_required(VERSION 3.25)

foreach(required CHECKER TARNWICK EXPECT_FILE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_checker.cmake: -D${required}=... is required")
  endif()
endforeach()

file(READ "${EXPECT_FILE}" script)
string(APPEND script "\n")

set(env_args "")
set(args "")
set(expected_exit "")
set(checks_count 0)
set(digest_names "")

# Splits the script into lines by hand; list commands would cut at ';'.
while(NOT script STREQUAL "")
  string(FIND "${script}" "\n" eol)
  string(SUBSTRING "${script}" 0 ${eol} line)
  math(EXPR next "${eol} + 1")
  string(SUBSTRING "${script}" ${next} -1 script)
  string(STRIP "${line}" stripped)
  if(stripped STREQUAL "")
    continue()
  endif()

  foreach(name IN LISTS digest_names)
    string(REPLACE "%${name}%" "${digest_${name}}" line "${line}")
  endforeach()
  string(REPLACE "\\n" "\n" line "${line}")

  if(line MATCHES "^env ([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
    list(APPEND env_args "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
  elseif(line MATCHES "^unset ([A-Za-z_][A-Za-z0-9_]*)$")
    list(APPEND env_args "--unset=${CMAKE_MATCH_1}")
  elseif(line MATCHES "^arg (.+)$")
    list(APPEND args "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^digest ([A-Z_]+) ([^ ]+) (0x[0-9A-Fa-f]+)$")
    set(name "${CMAKE_MATCH_1}")
    set(archive "${CMAKE_MATCH_2}")
    set(id "${CMAKE_MATCH_3}")
    string(RANDOM LENGTH 12 suffix)
    set(extracted "${CMAKE_CURRENT_BINARY_DIR}/extracted-${id}-${suffix}.bin")
    execute_process(COMMAND "${TARNWICK}" cat "${archive}" "${id}"
                    OUTPUT_FILE "${extracted}" ERROR_VARIABLE extract_error RESULT_VARIABLE extract_rc)
    if(NOT extract_rc EQUAL 0)
      file(REMOVE "${extracted}")
      message(FATAL_ERROR "tarnwick cat ${archive} ${id} failed (${extract_rc}): ${extract_error}")
    endif()
    file(SHA256 "${extracted}" "digest_${name}")
    file(REMOVE "${extracted}")
    list(APPEND digest_names "${name}")
  elseif(line MATCHES "^exit ([0-9]+)$")
    set(expected_exit "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^(!?)(stdout|stderr) (.+)$")
    math(EXPR checks_count "${checks_count} + 1")
    set(check_times_${checks_count} "")
    set(check_negated_${checks_count} "${CMAKE_MATCH_1}")
    set(check_stream_${checks_count} "${CMAKE_MATCH_2}")
    set(check_text_${checks_count} "${CMAKE_MATCH_3}")
  elseif(line MATCHES "^count ([0-9]+) (stdout|stderr) (.+)$")
    math(EXPR checks_count "${checks_count} + 1")
    set(check_times_${checks_count} "${CMAKE_MATCH_1}")
    set(check_negated_${checks_count} "")
    set(check_stream_${checks_count} "${CMAKE_MATCH_2}")
    set(check_text_${checks_count} "${CMAKE_MATCH_3}")
  else()
    message(FATAL_ERROR "run_checker.cmake: cannot read directive: ${line}")
  endif()
endwhile()

if(expected_exit STREQUAL "")
  message(FATAL_ERROR "run_checker.cmake: ${EXPECT_FILE} names no exit status")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env_args} "${CHECKER}" ${args}
                RESULT_VARIABLE actual_exit OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr
                TIMEOUT 600)

set(problems "")
if(NOT actual_exit STREQUAL expected_exit)
  string(APPEND problems "exit status ${actual_exit}, expected ${expected_exit}\n")
endif()
if(checks_count GREATER 0)
  foreach(i RANGE 1 ${checks_count})
    set(text "${check_text_${i}}")
    set(haystack "${${check_stream_${i}}}")
    string(FIND "${haystack}" "${text}" at)
    if(NOT check_times_${i} STREQUAL "")
      # Counts the occurrences by cutting the stream after each one found.
      set(found 0)
      string(LENGTH "${text}" text_length)
      while(NOT at EQUAL -1)
        math(EXPR found "${found} + 1")
        math(EXPR after "${at} + ${text_length}")
        string(SUBSTRING "${haystack}" ${after} -1 haystack)
        string(FIND "${haystack}" "${text}" at)
      endwhile()
      if(NOT found EQUAL check_times_${i})
        string(APPEND problems "${check_stream_${i}} holds ${found}, not ${check_times_${i}}, times: ${text}\n")
      endif()
    elseif(check_negated_${i} STREQUAL "" AND at EQUAL -1)
      string(APPEND problems "${check_stream_${i}} lacks: ${text}\n")
    elseif(check_negated_${i} STREQUAL "!" AND NOT at EQUAL -1)
      string(APPEND problems "${check_stream_${i}} holds what it must not: ${text}\n")
    endif()
  endforeach()
endif()

if(NOT problems STREQUAL "")
  # NOTICE prints the texts as they are; FATAL_ERROR would rewrap them.
  message(NOTICE "${problems}\n==== stdout of ${CHECKER} ====\n${stdout}\n==== stderr ====\n${stderr}")
  message(FATAL_ERROR "the checker run did not meet its expectations (${EXPECT_FILE})")
endif()
