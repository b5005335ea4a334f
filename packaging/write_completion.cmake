# Writes the bash completion script that `solmara-cli --bash-completion` prints into OUT.
execute_process(COMMAND ${CLI} --bash-completion OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${CLI} --bash-completion failed: ${rc}")
endif()
