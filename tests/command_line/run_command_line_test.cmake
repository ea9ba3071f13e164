# The zel command line, case by case: arguments, the exit status and what standard output and standard
# error must match (regular expressions over the whole text). Run from the source tree's root.
# Each case: name | status | stdout regex | stderr regex | arguments separated by "^".
set(usage_start "usage: zel \\[DIR\\]")
set(cases
  "version|0|^zel [0-9]+\\.[0-9]+\\.[0-9]+\n$|^$|--version"
  "help|0|^${usage_start}.*language\\.md.*natives\\.md|^$|--help"
  "short help|0|^${usage_start}|^$|-h"
  "unknown option|2|^$|^zel: unknown option -x\n${usage_start}|-x"
  "unknown long option before a folder|2|^$|^zel: unknown option --fast\n${usage_start}|--fast^examples/hello"
  "too many folders|2|^$|^zel: too many arguments\n${usage_start}|examples/hello^examples/hello"
  "missing folder|1|^$|^zel: cannot enter /nonexistent/zel: No such file or directory\n$|--headless^/nonexistent/zel"
  "file as folder|1|^$|^zel: cannot enter README.md: Not a directory\n$|--headless^README.md"
  "folder without game/main|1|^$|^script game/main not found\n$|--headless^tests/command_line/not_an_app"
  "run|0|^$|^Hello from Zel!\n$|--headless^examples/hello"
  "folder after --|0|^$|^Hello from Zel!\n$|--headless^--^examples/hello"
  "list one function|0|^\nfunction init#0 \\[game/main.zel\\]\n +[0-9]+: const 0\n.*return\n$|^$|--list^examples/hello^init#0"
  "list everything|0|function init#0 \\[game/main.zel\\]|^$|--list^examples/hello"
  "list an unknown function|1|^$|^error: unknown function nope#1 in game/main.zel\n$|--list^examples/hello^nope#1"
  "list a folder without game/main|1|^$|^script game/main not found\n$|--list^tests/command_line/not_an_app"
  "list with too many arguments|2|^$|^zel: too many arguments\n|--list^examples/hello^init#0^x"
  "check a good application|0|^$|^$|check^examples/hello"
  "check a folder without game/main|1|^$|^script game/main not found\n$|check^tests/command_line/not_an_app"
  "check an application without init|1|^$|^game/main.zel: error: function 'init#0' not found \\(init#1 exists\\): the application starts by calling init\\(\\)\n$|check^tests/command_line/no_init"
  "check an empty game/main|1|^$|^game/main.zel: error: function 'init#0' not found: the application starts by calling init\\(\\)\n$|check^tests/command_line/empty_main"
  "run an empty game/main|1|^$|^\"function init#0 not found\"\n$|--headless^tests/command_line/empty_main"
  "headless without windows ends after init|0|^$|^Hello from Zel!\n$|--headless^examples/hello"
  "headless without events runs until nothing is left|0|^$|last after 30 ms: nothing runs any more\n$|--headless^tests/scripts/gui_timers"
  "headless ends when the last window is destroyed|0|^$|^the last window is destroyed\n$|--headless^tests/command_line/last_window"
  "headless with an empty event script|0|^$|^Hello from Zel!\n$|--headless^--events^tests/command_line/no_events^examples/hello"
  "a faulty event script stops before the application|2|^$|^zel: tests/command_line/bad_events:1: unknown step\n$|--headless^--events^tests/command_line/bad_events^examples/hello"
  "a missing event script|2|^$|^zel: cannot read the event script nope\n$|--headless^--events^nope^examples/hello"
  "events without a file|2|^$|^zel: --events needs a file\n|--headless^--events"
  "events without headless|2|^$|^zel: unknown option --events\n|--events^x^examples/hello"
)
# The example applications are clean: `zel check` finds nothing in them.
file(GLOB examples LIST_DIRECTORIES true ${SOURCE}/examples/*)
foreach(dir ${examples})
  if(IS_DIRECTORY ${dir}/game)
    file(RELATIVE_PATH relative ${SOURCE} ${dir})
    list(APPEND cases "check ${relative}|0|^$|^$|check^${relative}")
  endif()
endforeach()
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 status)
  list(GET fields 2 out_regex)
  list(GET fields 3 err_regex)
  list(GET fields 4 arguments)
  string(REPLACE "^" ";" arguments "${arguments}")
  execute_process(COMMAND ${ZEL} ${arguments} WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE actual_status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT actual_status STREQUAL status OR NOT out MATCHES "${out_regex}" OR NOT err MATCHES "${err_regex}")
    string(APPEND failures "\n[${name}] zel ${arguments}: status ${actual_status} (expected ${status})\n"
                           "--- stdout ---\n${out}\n--- stderr ---\n${err}\n")
  endif()
endforeach()
# A plain run needs a display: without one (or with one that cannot be opened) it says so in one line,
# pointing to --headless, and ends with status 1 before the application starts.
set(no_display_cases
  "--unset=DISPLAY|no display to open windows on \\(DISPLAY and WAYLAND_DISPLAY are unset\\)"
  "DISPLAY=:7919|cannot open the display :7919")
foreach(case IN LISTS no_display_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 setting)
  list(GET fields 1 problem)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY ${setting} ${ZEL}
                          examples/hello
                  WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE actual_status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 20)
  if(NOT actual_status STREQUAL 1 OR NOT out STREQUAL "" OR
     NOT err MATCHES "^zel: ${problem}; run zel --headless to go without one\n$")
    string(APPEND failures "\n[plain run, ${setting}] zel examples/hello: status ${actual_status} (expected 1)\n"
                           "--- stdout ---\n${out}\n--- stderr ---\n${err}\n")
  endif()
endforeach()
# GTK is loaded, from the backend's module, only by a plain run that has a display to open: headless
# runs, checks and listings never load it, even with a display named. The dynamic loader's log of the
# files it opens (LD_DEBUG=files, on the standard error stream) shows it; the plain run proves that
# the log would name the module if it were loaded.
set(loading_cases
  "0|--headless^examples/hello"
  "0|check^examples/hello"
  "0|--list^examples/hello"
  "1|examples/hello")
foreach(case IN LISTS loading_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 loads)
  list(GET fields 1 arguments)
  string(REPLACE "^" ";" arguments "${arguments}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=WAYLAND_DISPLAY DISPLAY=:7919 LD_DEBUG=files ${ZEL}
                          ${arguments}
                  WORKING_DIRECTORY ${SOURCE} OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 20)
  set(loaded 0)
  if(err MATCHES "libzel_gtk|libgtk-3")
    set(loaded 1)
  endif()
  if(NOT loaded EQUAL loads)
    string(APPEND failures "\n[loading GTK] zel ${arguments} with DISPLAY=:7919: GTK loaded: ${loaded} (expected "
                           "${loads})\n--- stderr ---\n${err}\n")
  endif()
endforeach()
# A plain run whose backend module is missing (a copy of zel away from the build tree) says which module
# it could not load and why, in one line, and ends with status 1.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/bin)
file(REAL_PATH ${WORK} work)
file(COPY ${ZEL} DESTINATION ${work}/bin)
get_filename_component(program ${ZEL} NAME)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=WAYLAND_DISPLAY DISPLAY=:7919 ${work}/bin/${program}
                        examples/hello
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE actual_status OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 20)
string(FIND "${err}" "zel: cannot load the GTK backend ${work}/" at)
if(NOT actual_status STREQUAL 1 OR NOT out STREQUAL "" OR NOT at EQUAL 0 OR
   NOT err MATCHES "/libzel_gtk\\.so: cannot open shared object file: No such file or directory\n$")
  string(APPEND failures "\n[missing module] ${work}/bin/${program} examples/hello: status ${actual_status} "
                         "(expected 1)\n--- stdout ---\n${out}\n--- stderr ---\n${err}\n")
endif()
file(REMOVE_RECURSE ${WORK})
# A listing that cannot be written (here to a full device) fails instead of reporting success.
if(EXISTS /dev/full)
  execute_process(COMMAND ${ZEL} --list examples/hello WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE actual_status
                  OUTPUT_FILE /dev/full ERROR_VARIABLE err TIMEOUT 20)
  if(NOT actual_status STREQUAL 1 OR NOT err MATCHES "^zel: cannot write the listing: No space left on device\n$")
    string(APPEND failures "\n[list to a full device] zel --list examples/hello: status ${actual_status} (expected 1)\n"
                           "--- stderr ---\n${err}\n")
  endif()
  foreach(option --version --help)
    execute_process(COMMAND ${ZEL} ${option} WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE actual_status
                    OUTPUT_FILE /dev/full ERROR_VARIABLE err TIMEOUT 20)
    if(NOT actual_status STREQUAL 1 OR NOT err MATCHES "^zel: cannot write to the standard output: No space left on device\n$")
      string(APPEND failures "\n[${option} to a full device] status ${actual_status} (expected 1)\n--- stderr ---\n${err}\n")
    endif()
  endforeach()
endif()
if(failures)
  message(FATAL_ERROR "command line cases failed:${failures}")
endif()
