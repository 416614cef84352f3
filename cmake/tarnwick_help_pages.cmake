# cmake -DTOOL=<tarnwick> -DVERSION=<x.y.z> -DMAN_PAGE=<out.1> -DCOMPLETION=<out> -P tarnwick_help_pages.cmake
# Writes the manual page tarnwick(1) and the bash completion script from the
# help texts the built tool prints (`tarnwick --help` and `tarnwick SUBCOMMAND
# --help`), so that neither can fall behind the tool.
cmake_minimum_required(VERSION 3.25)

# The help text of `TOOL args...` in `out`.
function(help_text out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} --help failed (${status}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A help text as a list of lines (semicolons and brackets kept).
function(help_lines text out)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(restore line out)
  string(REPLACE "<semicolon>" ";" line "${line}")
  string(REPLACE "<open>" "[" line "${line}")
  string(REPLACE "<close>" "]" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Text made safe for roff: backslashes doubled, hyphens as minus signs, and a
# leading dot or quote kept from being read as a request.
function(roff line out)
  restore("${line}" line)
  string(REPLACE "\\" "\\e" line "${line}")
  string(REPLACE "-" "\\-" line "${line}")
  if(line MATCHES "^[.']")
    set(line "\\&${line}")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Reads one help text: its summary (first line), usage, the entries of each
# section (Positionals, Options, Subcommands) as NAME/TEXT pairs, and the
# closing notes. Sets <prefix>_summary, <prefix>_usage, <prefix>_sections,
# <prefix>_<section>_names, <prefix>_<section>_texts (one per name), <prefix>_notes.
function(parse_help text prefix)
  help_lines("${text}" lines)
  set(summary "")
  set(usage "")
  set(section "")
  set(sections "")
  set(notes "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: (.*)$")
      set(usage "${CMAKE_MATCH_1}")
      set(section "")
    elseif(line MATCHES "^([A-Z][a-z]+):$")
      set(section "${CMAKE_MATCH_1}")
      list(APPEND sections ${section})
      set(${section}_names "")
      set(${section}_texts "")
    elseif(section AND line MATCHES "^  ([^ ].*[^ ]|[^ ])   +([^ ].*)$")
      list(APPEND ${section}_names "${CMAKE_MATCH_1}")
      string(REPLACE ";" "<semicolon>" entry "${CMAKE_MATCH_2}")
      list(APPEND ${section}_texts "${entry}")
    elseif(section AND line MATCHES "^  ([^ ].*)$")
      # A name too long for its column: the text follows on the next line.
      list(APPEND ${section}_names "${CMAKE_MATCH_1}")
      list(APPEND ${section}_texts "")
    elseif(section AND line MATCHES "^      +([^ ].*)$")
      list(LENGTH ${section}_texts n)
      math(EXPR last "${n} - 1")
      list(GET ${section}_texts ${last} previous)
      string(STRIP "${previous} ${CMAKE_MATCH_1}" joined)
      list(REMOVE_AT ${section}_texts ${last})
      list(APPEND ${section}_texts "${joined}")
    elseif(line STREQUAL "")
      set(section "")
    elseif(NOT summary AND NOT usage)
      set(summary "${line}")
    elseif(NOT section)
      list(APPEND notes "${line}")
    endif()
  endforeach()
  set(${prefix}_summary "${summary}" PARENT_SCOPE)
  set(${prefix}_usage "${usage}" PARENT_SCOPE)
  set(${prefix}_sections "${sections}" PARENT_SCOPE)
  set(${prefix}_notes "${notes}" PARENT_SCOPE)
  foreach(section IN LISTS sections)
    set(${prefix}_${section}_names "${${section}_names}" PARENT_SCOPE)
    set(${prefix}_${section}_texts "${${section}_texts}" PARENT_SCOPE)
  endforeach()
endfunction()

# The option words of an entry name: "-o,--output TEXT REQUIRED" gives -o;--output.
function(option_words name out)
  string(REGEX REPLACE " .*$" "" name "${name}")
  string(REPLACE "," ";" words "${name}")
  list(FILTER words INCLUDE REGEX "^-")
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

# The roff of one help text's sections, as tagged paragraphs.
function(roff_sections prefix out)
  set(page "")
  foreach(section IN LISTS ${prefix}_sections)
    if(section STREQUAL "Subcommands")
      continue()
    endif()
    string(APPEND page ".PP\n${section}:\n")
    list(LENGTH ${prefix}_${section}_names n)
    if(n EQUAL 0)
      continue()
    endif()
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      list(GET ${prefix}_${section}_names ${i} name)
      list(GET ${prefix}_${section}_texts ${i} text)
      roff("${name}" name)
      roff("${text}" text)
      string(APPEND page ".TP\n.B ${name}\n${text}\n")
    endforeach()
  endforeach()
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

help_text(top_text)
parse_help("${top_text}" top)
set(subcommands ${top_Subcommands_names})
if(NOT subcommands)
  message(FATAL_ERROR "${TOOL} --help names no subcommands:\n${top_text}")
endif()

# The manual page.
string(REGEX REPLACE "^tarnwick: " "" name_line "${top_summary}")
roff("${name_line}" name_line)
roff("${top_usage}" usage)
set(page ".TH TARNWICK 1 \"\" \"tarnwick ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\ntarnwick \\- ${name_line}\n.SH SYNOPSIS\n.B ${usage}\n")
string(APPEND page ".SH DESCRIPTION\n")
foreach(note IN LISTS top_notes)
  roff("${note}" note)
  string(APPEND page ".PP\n${note}\n")
endforeach()
roff_sections(top top_sections)
string(APPEND page ".SH OPTIONS\n${top_sections}.SH SUBCOMMANDS\n")
set(completion_cases "")
foreach(subcommand IN LISTS subcommands)
  help_text(sub_text ${subcommand})
  parse_help("${sub_text}" sub)
  roff("${sub_usage}" usage)
  roff("${sub_summary}" summary)
  roff_sections(sub sub_sections)
  string(APPEND page ".SS ${subcommand}\n${summary}\n.PP\n.B ${usage}\n${sub_sections}")
  set(words "")
  foreach(name IN LISTS sub_Options_names)
    option_words("${name}" option)
    list(APPEND words ${option})
  endforeach()
  list(JOIN words " " words)
  string(APPEND completion_cases "    ${subcommand}) options=\"${words}\" ;;\n")
endforeach()
string(APPEND page ".SH SEE ALSO\nThe README of the tarnwick sources.\n")
file(WRITE ${MAN_PAGE} "${page}")

# The bash completion: subcommand names first, then each subcommand's options;
# anything else completes as a file name.
set(top_words "")
foreach(name IN LISTS top_Options_names)
  option_words("${name}" option)
  list(APPEND top_words ${option})
endforeach()
list(JOIN top_words " " top_words)
list(JOIN subcommands " " subcommand_words)
file(WRITE ${COMPLETION} "# bash completion for tarnwick, generated from its help texts.
_tarnwick() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\"
  local subcommands=\"${subcommand_words}\"
  local subcommand=\"\" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case \"\${COMP_WORDS[i]}\" in
      -*) ;;
      *) subcommand=\"\${COMP_WORDS[i]}\"; break ;;
    esac
  done
  COMPREPLY=()
  if [[ -z \"\$subcommand\" ]]; then
    if [[ \"\$cur\" == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W \"${top_words}\" -- \"\$cur\")
    else
      mapfile -t COMPREPLY < <(compgen -W \"\$subcommands\" -- \"\$cur\")
    fi
    return 0
  fi
  local options=\"\"
  case \"\$subcommand\" in
${completion_cases}  esac
  if [[ \"\$cur\" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W \"\$options\" -- \"\$cur\")
  elif [[ \"\$subcommand\" == help && \$i -eq \$((COMP_CWORD - 1)) ]]; then
    mapfile -t COMPREPLY < <(compgen -W \"\$subcommands\" -- \"\$cur\")
  fi
  return 0
}
complete -o default -F _tarnwick tarnwick
")
