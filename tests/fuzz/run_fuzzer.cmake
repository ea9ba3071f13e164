# Fuzzes one target for SECONDS, starting from its corpus in the source tree; new inputs and any crash
# go to WORK in the build tree. Prints libFuzzer's closing lines (coverage, executions per second).
file(MAKE_DIRECTORY ${WORK}/inputs)
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -print_final_stats=1
                        -artifact_prefix=${WORK}/ ${WORK}/inputs ${CORPUS}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "#[0-9]+[ \t]+DONE[^\n]*|stat::[a-z_]+:[^\n]*" summary "${err}")
string(REPLACE ";" "\n" summary "${summary}")
message("${summary}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the fuzzer failed (status ${status})\n${err}")
endif()
