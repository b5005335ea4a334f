# `solmara-cli flash` end to end on the simulated band (sped up with --time-scale, where a loaded
# machine's stall stays far inside the search and response waits): a good
# flash exits 0 with a final ok result; a band whose bootloader never shows up exits 1 with
# the reason and hint; without a reachable Bluetooth stack the flash fails cleanly.
include(${CMAKE_CURRENT_LIST_DIR}/run_cli.cmake)
# run_cli, and the last line of the output in LAST.
function(run_flash expect_rc)
  run_cli(${expect_rc} ${ARGN})
  string(REGEX MATCH "[^\n]+\n?$" last "${OUT}")
  set(LAST "${last}" PARENT_SCOPE)
  set(OUT "${OUT}" PARENT_SCOPE)
  set(ERR "${ERR}" PARENT_SCOPE)
endfunction()

set(pkg ${DEMO_DIR}/solmara_v2.4.0_binary100.zip)

run_flash(0 --simulate --time-scale 0.01 flash ${pkg} --json)
string(JSON event GET "${LAST}" event)
string(JSON ok GET "${LAST}" ok)
if(NOT event STREQUAL "result" OR NOT ok)
  message(FATAL_ERROR "expected an ok result last:\n${OUT}")
endif()
if(NOT OUT MATCHES "✅ 書き込み完了。デバイスが再起動します。")
  message(FATAL_ERROR "no completion line:\n${OUT}")
endif()

file(WRITE ${WORK_DIR}/never_advertises.json "{\"faults\":{\"bootloader_never_advertises\":true}}")
run_flash(1 --simulate --time-scale 0.01 --sim-config ${WORK_DIR}/never_advertises.json
          flash ${pkg} --json)
string(JSON ok GET "${LAST}" ok)
string(JSON kind GET "${LAST}" kind)
string(JSON hint GET "${LAST}" hint)
if(ok OR NOT kind STREQUAL "DfuError" OR hint STREQUAL "")
  message(FATAL_ERROR "expected a DfuError with a hint:\n${LAST}")
endif()

# Without --simulate: the system's Bluetooth, here made unreachable (no system bus), so that
# the result does not depend on the machine's adapters.
set(ENV{DBUS_SYSTEM_BUS_ADDRESS} "unix:path=${WORK_DIR}/no-such-bus")
run_flash(1 flash ${pkg})
unset(ENV{DBUS_SYSTEM_BUS_ADDRESS})
if(NOT ERR MATCHES "Bluetooth" AND NOT OUT MATCHES "Bluetooth")
  message(FATAL_ERROR "no backend message:\n${OUT}${ERR}")
endif()

run_flash(2 --time-scale 0.01 flash ${pkg})

# Two bands: the one asked for in its application, another waiting in its bootloader and heard
# far more strongly. Only the band asked for is written, through its own bootloader (its address
# + 1, under the name this run gave it); the other band's "DfuTarg" is never taken.
file(WRITE ${WORK_DIR}/two_bands.json
     "{\"bands\": [{\"name\": \"Q7K-05-M220\", \"address\": \"C4:7A:1E:05:22:0A\", \"rssi\": -70},"
     " {\"name\": \"Q7K-05-M221\", \"address\": \"C4:7A:1E:05:22:20\", \"rssi\": -40,"
     " \"start_in_bootloader\": true}]}")
run_flash(0 --simulate --time-scale 0.01 --sim-config ${WORK_DIR}/two_bands.json
          flash ${pkg} --device C4:7A:1E:05:22:0A --verify)
if(NOT OUT MATCHES "候補: DFU[0-9A-F]+-1 \\[C4:7A:1E:05:22:0B\\] \\(DFU\\)")
  message(FATAL_ERROR "the band's own bootloader was not taken:\n${OUT}")
endif()
if(OUT MATCHES "C4:7A:1E:05:22:21")
  message(FATAL_ERROR "the other band's bootloader was used:\n${OUT}")
endif()
if(NOT OUT MATCHES "起動確認: 通常デバイスを検出しました → Q7K-05-M220")
  message(FATAL_ERROR "the written band was not heard back:\n${OUT}")
endif()

# A SoftDevice of a new major version without a bootloader: the band's bootloader refuses it at
# its final Execute. Answered, the refusal is said at once, in words, with the package hint and
# where the band stands (exit 1); its answer lost, the band back in its application proves
# nothing: the outcome is unknown (exit 3, a "⚠" line, the record "unknown"), never written.
set(sd_only ${SYSTEM_DIR}/solmara_softdevice_only.zip)
run_flash(1 --simulate --time-scale 0.01 flash ${sd_only})
if(NOT ERR MATCHES "❌ DfuError: DFU エラー op=0x04 result=INVALID_OBJECT: SoftDevice の事後検証で拒否されました"
   OR NOT ERR MATCHES "別のパッケージを指定して"
   OR NOT ERR MATCHES "バンドはブートローダで待機しており、約 2 分以内に自動で再起動します。"
   OR OUT MATCHES "再送")
  message(FATAL_ERROR "the refused SoftDevice is not said as such:\n${OUT}\n${ERR}")
endif()
file(WRITE ${WORK_DIR}/answer_cut.json "{\"faults\":{\"final_reset_cut\":\"cut_before_answer\"}}")
file(REMOVE ${WORK_DIR}/unknown.jsonl)
run_flash(3 --simulate --time-scale 0.01 --sim-config ${WORK_DIR}/answer_cut.json
          flash ${sd_only} --verify --report ${WORK_DIR}/unknown.jsonl)
if(NOT ERR MATCHES "⚠ DfuError: SD の最終 Execute の応答が届かず" OR OUT MATCHES "✅")
  message(FATAL_ERROR "a lost answer of a SoftDevice is not unknown:\n${OUT}\n${ERR}")
endif()
file(READ ${WORK_DIR}/unknown.jsonl record)
string(JSON result GET "${record}" result)
if(NOT result STREQUAL "unknown")
  message(FATAL_ERROR "record: ${record}")
endif()

# A band asked for by its address and found waiting in its bootloader (a flash that dropped
# before): its record names the band, its address and the name its boot check heard, not the
# bootloader.
file(WRITE ${WORK_DIR}/waiting_band.json
     "{\"bands\":[{\"name\":\"Q7K-05-M220\",\"address\":\"C0:11:22:33:44:55\",\"start_in_bootloader\":true}]}")
file(REMOVE ${WORK_DIR}/waiting.jsonl)
run_flash(0 --simulate --time-scale 0.01 --sim-config ${WORK_DIR}/waiting_band.json
          flash ${pkg} --device C0:11:22:33:44:55 --verify --report ${WORK_DIR}/waiting.jsonl)
file(READ ${WORK_DIR}/waiting.jsonl record)
string(JSON address GET "${record}" address)
string(JSON name GET "${record}" name)
if(NOT address STREQUAL "C0:11:22:33:44:55" OR NOT name STREQUAL "Q7K-05-M220")
  message(FATAL_ERROR "the record does not name the band: ${record}")
endif()
