# Writes the completion script of one shell by running the built program, so that the installed
# scripts are always the ones the program prints.
#   cmake -DPROGRAM=... -DSHELL_NAME=bash|zsh -DOUTPUT=... -P completion.cmake
execute_process(
  COMMAND "${PROGRAM}" completion "${SHELL_NAME}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME} failed: ${status}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
