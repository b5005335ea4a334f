# `solmara-cli send` and `power-off` end to end on the simulated band (sped up with
# --time-scale): commands go out, power-off tells current from older firmware, arguments the
# band does not take are usage errors before anything is sent, failures exit 1.
include(${CMAKE_CURRENT_LIST_DIR}/run_cli.cmake)

function(expect_json key want)
  string(REPLACE "." ";" path "${key}")
  string(JSON got GET "${OUT}" ${path})
  if(NOT got STREQUAL "${want}")
    message(FATAL_ERROR "${key}: '${got}', expected '${want}'\n${OUT}")
  endif()
endfunction()

set(sim --simulate --time-scale 0.01)

run_cli(0 ${sim} send vib on)
if(NOT OUT MATCHES "^✅ コマンドを送信しました: \\+vib\\+on& → Q7K-05-M220 \\(C4:7A:1E:05:22:0A\\)\n$")
  message(FATAL_ERROR "unexpected line:\n${OUT}")
endif()

foreach(args "vib;off" "vib;1500" "rate;10" "rate;100")
  run_cli(0 ${sim} send ${args} --json)
  expect_json(ok ON)
  expect_json(result sent)
endforeach()
expect_json(command "+rate+100&")
expect_json(device.address "C4:7A:1E:05:22:0A")

run_cli(0 ${sim} send --device c4:7a:1e:05:22:0a rate 20 --json)
expect_json(command "+rate+20&")

# Power-off: current firmware switches off; the older one only echoes (exit 1).
run_cli(0 ${sim} power-off)
if(NOT OUT MATCHES "終了コマンドを送信しました。Solmara の電源が切れます。")
  message(FATAL_ERROR "unexpected line:\n${OUT}")
endif()
file(WRITE ${WORK_DIR}/old_firmware.json
     "{\"band\":{\"installed\":{\"version\":\"1.9.0\",\"knows_power_off\":false}}}")
run_cli(1 ${sim} --sim-config ${WORK_DIR}/old_firmware.json power-off --json)
expect_json(result echo)
expect_json(ok OFF)
run_cli(1 ${sim} --sim-config ${WORK_DIR}/old_firmware.json power-off)
if(NOT OUT MATCHES "エコーが返りました")
  message(FATAL_ERROR "unexpected line:\n${OUT}")
endif()

# Usage errors: nothing is scanned or sent (no --simulate world is even needed).
foreach(args "rate;9" "rate;101" "rate;30&+off" "vib;0" "vib;60001" "vib;maybe" "vib;on&+off"
             "vib" "beep;1" "rate;30;40")
  run_cli(2 send ${args})
endforeach()
run_cli(2 power-off now)

# Failures: an unknown address, no backend.
run_cli(1 ${sim} send --device 00:00:00:00:00:01 vib on --json)
expect_json(ok OFF)
expect_json(kind BleError)
# A connect that never answers: each exchange ends at its connect timeout, exit 1, saying so.
file(WRITE ${WORK_DIR}/connect_hangs.json "{\"adapter\":{\"connect_hangs\":true}}")
foreach(args "send;vib;on" "power-off")
  run_cli(1 ${sim} --sim-config ${WORK_DIR}/connect_hangs.json ${args})
  if(NOT ERR MATCHES "^❌ BleError: 接続できませんでした \\(connect timeout\\): C4:7A:1E:05:22:0A\nバンドの電源と通信範囲を確かめ、同じコマンドをもう一度実行してください \\(solmara-cli scan [^\n]+\n$")
    message(FATAL_ERROR "${args}: unexpected message:\n${OUT}${ERR}")
  endif()
  run_cli(1 ${sim} --sim-config ${WORK_DIR}/connect_hangs.json ${args} --json)
  expect_json(ok OFF)
  expect_json(kind BleError)
  expect_json(message "接続できませんでした (connect timeout): C4:7A:1E:05:22:0A")
endforeach()
# Without --simulate: the system's Bluetooth, here a system bus that does not exist.
set(ENV{DBUS_SYSTEM_BUS_ADDRESS} "unix:path=${WORK_DIR}/no-such-bus")
run_cli(1 send vib on)
unset(ENV{DBUS_SYSTEM_BUS_ADDRESS})
if(NOT ERR MATCHES "Bluetooth")
  message(FATAL_ERROR "no backend message:\n${ERR}")
endif()
