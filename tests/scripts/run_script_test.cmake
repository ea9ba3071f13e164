# Runs zel in one script test's folder and compares its standard error with the folder's expected
# text. The run must exit with 0, or with 1 when the folder has a file named "fails". A folder with a
# file named "events" runs headless through the message loop, replaying that event script. A
# differing standard error is kept in OUTPUT, in the build tree.
set(arguments)
if(EXISTS ${DIR}/events)
  set(arguments --headless --events events .)
endif()
execute_process(COMMAND ${ZEL} ${arguments} WORKING_DIRECTORY ${DIR} RESULT_VARIABLE status ERROR_VARIABLE actual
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
