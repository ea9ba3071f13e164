# Runs zel in one script test's folder and compares its standard error with the folder's expected
# text. The run must exit with 0, or with 1 when the folder has a file named "fails". Every run is
# headless (no display needed); a folder with a file named "events" replays that event script. A folder
# with a file named "scratch" runs in a fresh folder of the build tree (OUTPUT with ".d" added), so
# the files it writes (snapshots) stay out of the sources. A differing standard error is kept in
# OUTPUT, in the build tree.
set(arguments --headless)
set(events events)
set(application .)
set(folder ${DIR})
if(EXISTS ${DIR}/scratch)
  set(folder ${OUTPUT}.d)
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK ${DIR}/game ${folder}/game SYMBOLIC)
  set(events ${DIR}/events)
endif()
if(EXISTS ${DIR}/events)
  set(arguments --headless --events ${events} ${application})
endif()
execute_process(COMMAND ${ZEL} ${arguments} WORKING_DIRECTORY ${folder} RESULT_VARIABLE status ERROR_VARIABLE actual
                OUTPUT_VARIABLE output TIMEOUT 60)
file(READ ${DIR}/expected_stderr expected)
set(wanted_status 0)
if(EXISTS ${DIR}/fails)
  set(wanted_status 1)
endif()
if(NOT status EQUAL wanted_status)
  message(FATAL_ERROR "exit status ${status}, expected ${wanted_status}\n--- stderr ---\n${actual}")
endif()
if(NOT actual STREQUAL expected)
  file(WRITE ${OUTPUT} "${actual}")
  message(FATAL_ERROR "standard error differs (kept in ${OUTPUT})\n--- expected ---\n${expected}\n--- actual ---\n${actual}")
endif()
