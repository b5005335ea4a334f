# `solmara-updater` refuses a simulated world it cannot build, before any window: exit 2 with
# the reason on standard error. (The window itself is exercised by the GUI tests.)
function(expect_usage_error pattern)
  execute_process(COMMAND ${UPDATER} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "${ARGN}: exit ${rc}, expected 2 and '${pattern}'\n${out}${err}")
  endif()
endfunction()

expect_usage_error("only apply to the simulated band" --time-scale 0.1)
expect_usage_error("only apply to the simulated band" --sim-config ${WORK_DIR}/x.json)
expect_usage_error("positive number" --simulate --time-scale 0)
expect_usage_error("needs a file" --simulate --sim-config)
expect_usage_error("シミュレーション設定ファイルを開けません" --simulate --sim-config
                   ${WORK_DIR}/missing.json)
file(WRITE ${WORK_DIR}/typo.json "{\"faults\":{\"drop_after_byte\":1}}")
expect_usage_error("drop_after_byte" --simulate --sim-config ${WORK_DIR}/typo.json)
