# The band named by --device on the simulated band, in whatever state it is: waiting in its
# bootloader (flash writes it there; send, power-off and monitor say so at once), held connected
# by another program (every command names it and what frees it, the scan lists it), or taken by
# another program as it restarts (the flash names the bootloader taken).
include(${CMAKE_CURRENT_LIST_DIR}/run_cli.cmake)

set(pkg ${DEMO_DIR}/solmara_v1.9.0_legacy.zip)
set(band C0:11:22:33:44:55)
set(boot C0:11:22:33:44:56)
file(WRITE ${WORK_DIR}/chooser_waiting.json
     "{\"band\":{\"address\":\"${band}\",\"start_in_bootloader\":true}}")
file(WRITE ${WORK_DIR}/chooser_held.json "{\"band\":{\"address\":\"${band}\",\"held_by_other\":true}}")
file(WRITE ${WORK_DIR}/chooser_taken.json
     "{\"band\":{\"address\":\"${band}\",\"held_after_reset\":true}}")

# expect_in(TEXT PART...): every PART is in TEXT.
function(expect_in text)
  foreach(part ${ARGN})
    string(FIND "${text}" "${part}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "no '${part}' in:\n${text}")
    endif()
  endforeach()
endfunction()

# ---- waiting in its bootloader -----------------------------------------------------------
set(sim --simulate --time-scale 0.01 --sim-config ${WORK_DIR}/chooser_waiting.json)
run_cli(0 ${sim} flash ${pkg} --device ${band} --json)
expect_in("${OUT}" "\"address\":\"${boot}\",\"event\":\"device\",\"is_dfu\":true,\"name\":\"DfuTarg\""
          "バンド ${band} はブートローダで待機中です → DfuTarg (${boot}) に書き込みます (found waiting in its bootloader)"
          "\"event\":\"result\",\"ok\":true")
set(waiting "❌ BleError: バンド ${band} はブートローダで待機中です: DfuTarg (${boot})。solmara-cli flash PACKAGE --device ${band} で書き込んでください (the band waits in its bootloader; flash writes it)\nsolmara-cli flash PACKAGE --device (バンドのアドレス) でバンドを書き込むと、バンドはアプリケーションに戻り、このコマンドが使えるようになります。\n")
foreach(cmd "send;vib;on" "power-off")
  run_cli(1 ${sim} ${cmd} --device ${band})
  if(NOT ERR STREQUAL "${waiting}")
    message(FATAL_ERROR "${cmd}: unexpected:\n${OUT}${ERR}")
  endif()
endforeach()
run_cli(1 ${sim} monitor --device ${band} --seconds 5)
expect_in("${ERR}" "バンド ${band} はブートローダで待機中です" "flash writes it")
if(ERR MATCHES "connect")
  message(FATAL_ERROR "monitor tried to connect:\n${ERR}")
endif()

# ---- held by another program -------------------------------------------------------------
set(sim --simulate --time-scale 0.01 --sim-config ${WORK_DIR}/chooser_held.json)
set(held "Q7K-05-M220 (${band}) は別のプログラムが接続中です: そのプログラムを終了するか、bluetoothctl disconnect ${band} で切断してください (held connected by another program)")
run_cli(0 ${sim} scan --seconds 1)
expect_in("${OUT}" "[他のプログラムが接続中] Q7K-05-M220  (${band})  RSSI ?")
run_cli(0 ${sim} scan --seconds 1 --json)
expect_in("${OUT}" "\"address\":\"${band}\",\"held\":true")
foreach(cmd "flash;${pkg}" "send;vib;on" "power-off" "monitor")
  # --seconds 1e6: a scan waiting for the band would never end.
  run_cli(1 ${sim} ${cmd} --device ${band} --seconds 1000000)
  expect_in("${ERR}" "${held}")
endforeach()
run_cli(1 ${sim} flash ${pkg} --device ${band} --json)
string(REGEX MATCH "[^\n]+\n?$" last "${OUT}")
string(JSON hint GET "${last}" hint)
expect_in("${hint}" "別のプログラムがこのデバイスに接続しています" "bluetoothctl disconnect")
# Without --device: no band is heard, and the one held is named.
run_cli(1 ${sim} send vib on --seconds 1)
expect_in("${ERR}" "no band found" "${held}")

# A line: the band held fails with its reason, the other is written.
file(WRITE ${WORK_DIR}/chooser_line.json "{\"bands\":[{\"address\":\"${band}\",\"held_by_other\":true},{\"name\":\"Q7K-05-M221\",\"address\":\"C0:11:22:33:44:60\"}]}")
run_cli(1 --simulate --time-scale 0.01 --sim-config ${WORK_DIR}/chooser_line.json flash ${pkg}
        --device ${band} --device C0:11:22:33:44:60 --seconds 1000000 --json)
expect_in("${OUT}" "\"address\":\"C0:11:22:33:44:60\",\"event\":\"result\",\"ok\":true"
          "\"event\":\"summary\",\"failed\":1,\"ok\":false,\"written\":1" "${held}")

# ---- taken by another program as it restarts ---------------------------------------------
run_cli(1 --simulate --time-scale 0.01 --sim-config ${WORK_DIR}/chooser_taken.json flash ${pkg}
        --device ${band})
# The bootloader bears the name this run gave it.
if(NOT ERR MATCHES "バンド ${band} のブートローダ DFU[0-9A-F]+-1 \\(${boot}\\) は別のプログラムが接続中です")
  message(FATAL_ERROR "the held bootloader is not named:\n${ERR}")
endif()
expect_in("${ERR}" "bluetoothctl disconnect ${boot}")
