# `solmara-cli monitor` and `decode` end to end on the simulated band (sped up with
# --time-scale): a timed binary recording as JSON lines, a text recording as CSV (a row per
# packet or per sensor frame), --seconds counted from the stream, a link loss mid-recording
# (every line received is written, the file stays valid, exit 1), Ctrl-C (a clean end), SIGTERM
# (the same, status 130), outputs that fail or are not read (never a silent loss), and `decode`
# with its usage errors.
include(${CMAKE_CURRENT_LIST_DIR}/run_cli.cmake)

function(read_lines file var)
  file(STRINGS ${file} lines)
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()

# Binary frames at 250 per second for 2 s, JSON lines.
file(WRITE ${WORK_DIR}/bin250.json
     "{\"band\":{\"installed\":{\"stream\":\"binary\",\"frame_rate_hz\":250}}}")
run_cli(0 --simulate --time-scale 0.05 --sim-config ${WORK_DIR}/bin250.json monitor
        --seconds 2 --output ${WORK_DIR}/bin.jsonl)
read_lines(${WORK_DIR}/bin.jsonl lines)
list(LENGTH lines n)
if(n LESS 300 OR n GREATER 1000)  # 2 s at 250 Hz, give or take the sped-up clock
  message(FATAL_ERROR "expected some 500 frames, got ${n}\n${ERR}")
endif()
list(GET lines 0 first)
string(JSON seq GET "${first}" _seq)
string(JSON p13 GET "${first}" p 13)
string(JSON a0 GET "${first}" a 0)
string(JSON t GET "${first}" t)
if(NOT ERR MATCHES "rate\\): [0-9.]+ fps" OR NOT ERR MATCHES "lost\\) 0")
  message(FATAL_ERROR "no rate lines on standard error:\n${ERR}")
endif()
if(NOT ERR MATCHES "切断しました。")
  message(FATAL_ERROR "no clean end:\n${ERR}")
endif()

# Text packets as CSV, the band found by its name (no --device).
run_cli(0 --simulate --time-scale 0.05 monitor --seconds 1 --format csv
        --output ${WORK_DIR}/text.csv)
read_lines(${WORK_DIR}/text.csv lines)
list(GET lines 0 header)
if(NOT header STREQUAL "t,p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11,p12,p13,a0,a1,a2,g0,g1,g2,m0,m1,m2,q0,q1,q2,q3,seq,ms,bin,saturated")
  message(FATAL_ERROR "csv header: ${header}")
endif()
list(GET lines 1 row)
if(NOT row MATCHES "^[0-9.]+,[0-9]+,")
  message(FATAL_ERROR "csv row: ${row}")
endif()
if(ERR MATCHES "lost")
  message(FATAL_ERROR "a text stream has no loss estimate:\n${ERR}")
endif()

# --rows frame: one row per sensor frame, whichever notifications carried its packets: the
# simulated band sends each text packet in a notification of its own, and with a 23-byte MTU
# cuts each packet into pieces of 20 bytes. Every row but the last (cut off by the end) holds
# the frame's 14 muscle values, its acceleration and its quaternion.
file(WRITE ${WORK_DIR}/mtu23.json "{\"link\":{\"mtu\":23}}")
foreach(config none mtu23)
  set(sim_config)
  if(config STREQUAL "mtu23")
    set(sim_config --sim-config ${WORK_DIR}/mtu23.json)
  endif()
  run_cli(0 --simulate --time-scale 0.05 ${sim_config} monitor --device C4:7A:1E:05:22:0A
          --seconds 1 --rows frame --output ${WORK_DIR}/frames.jsonl)
  read_lines(${WORK_DIR}/frames.jsonl lines)
  list(LENGTH lines n)
  if(n LESS 30 OR n GREATER 100)  # 1 s at 50 frames per second
    message(FATAL_ERROR "${config}: expected some 50 frame rows, got ${n}\n${ERR}")
  endif()
  list(REMOVE_AT lines -1)
  foreach(row IN LISTS lines)
    string(JSON np LENGTH "${row}" p)
    string(JSON na LENGTH "${row}" a)
    string(JSON nq LENGTH "${row}" q)
    if(NOT np EQUAL 14 OR NOT na EQUAL 3 OR NOT nq EQUAL 4)
      message(FATAL_ERROR "${config}: not a whole frame: ${row}")
    endif()
  endforeach()
endforeach()
run_cli(0 --simulate --time-scale 0.05 monitor --device C4:7A:1E:05:22:0A --seconds 1
        --format csv --rows frame --output ${WORK_DIR}/frames.csv)
read_lines(${WORK_DIR}/frames.csv lines)
list(GET lines 1 row)
# t, p0..p13, a0..a2, no g or m, then q0.
set(re "^[0-9.]+")
foreach(i RANGE 13)
  string(APPEND re ",[0-9]+")
endforeach()
string(APPEND re ",-?[0-9.]+,-?[0-9.]+,-?[0-9.]+,,,,,,,-?[0-9.]+,")
if(NOT row MATCHES "${re}")
  message(FATAL_ERROR "frame row: ${row}")
endif()
if(NOT ERR MATCHES "rate\\): [0-9]+\\.[0-9] fps, [0-9]+\\.[0-9] packets/s")
  message(FATAL_ERROR "rate lines:\n${ERR}")
endif()

# --seconds count the stream, not the connection: an adapter that takes 5 s to connect still
# records 2 s of a 100 Hz stream (some 200 frames). A band that sends nothing is recorded for
# 3 s after its connection (2 s): at a time scale of 0.1 the run lasts 0.5 s at least.
file(WRITE ${WORK_DIR}/slowconnect.json "{\"adapter\":{\"connect_setup_s\":5},\"band\":{\"installed\":{\"stream\":\"binary\",\"frame_rate_hz\":100}}}")
run_cli(0 --simulate --time-scale 0.1 --sim-config ${WORK_DIR}/slowconnect.json monitor
        --device C4:7A:1E:05:22:0A --seconds 2 --output ${WORK_DIR}/slow.jsonl)
read_lines(${WORK_DIR}/slow.jsonl lines)
list(LENGTH lines n)
if(n LESS 150 OR n GREATER 400)
  message(FATAL_ERROR "a slow connection: expected some 200 frames, got ${n}\n${ERR}")
endif()
file(WRITE ${WORK_DIR}/silent.json "{\"adapter\":{\"connect_setup_s\":2},\"faults\":{\"drop_frames\":{\"first\":1,\"count\":1000000,\"every\":0}}}")
string(TIMESTAMP t0 "%s%f")
run_cli(0 --simulate --time-scale 0.1 --sim-config ${WORK_DIR}/silent.json monitor
        --device C4:7A:1E:05:22:0A --seconds 3 --output ${WORK_DIR}/silent.jsonl)
string(TIMESTAMP t1 "%s%f")
math(EXPR elapsed_ms "(${t1} - ${t0}) / 1000")
file(SIZE ${WORK_DIR}/silent.jsonl size)
if(elapsed_ms LESS 495 OR NOT size EQUAL 0 OR NOT ERR MATCHES "切断しました。")
  message(FATAL_ERROR "a silent band: ${elapsed_ms} ms, ${size} bytes\n${ERR}")
endif()

# Outputs that refuse writes: exit 1 with the system's reason.
run_cli(1 --simulate --time-scale 0.05 monitor --device C4:7A:1E:05:22:0A --seconds 2
        --output /dev/full)
if(NOT ERR MATCHES "cannot write /dev/full: No space left on device")
  message(FATAL_ERROR "/dev/full as --output:\n${ERR}")
endif()
execute_process(COMMAND ${CLI} --simulate --time-scale 0.05 monitor --device C4:7A:1E:05:22:0A
                        --seconds 2 OUTPUT_FILE /dev/full RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "cannot write standard output: No space left on device")
  message(FATAL_ERROR "/dev/full as standard output: exit ${rc}\n${err}")
endif()
# A file that reaches the size limit keeps every whole line written before.
execute_process(COMMAND bash -c "ulimit -f 8 && exec \"$0\" \"$@\"" ${CLI} --simulate
                        --time-scale 0.05 --sim-config ${WORK_DIR}/bin250.json monitor
                        --device C4:7A:1E:05:22:0A --seconds 4 --output ${WORK_DIR}/limit.jsonl
                RESULT_VARIABLE rc ERROR_VARIABLE err)
file(SIZE ${WORK_DIR}/limit.jsonl size)
file(READ ${WORK_DIR}/limit.jsonl text)
if(NOT rc EQUAL 1 OR NOT err MATCHES "cannot write .*limit.jsonl: File too large" OR size EQUAL 0
   OR size GREATER 8192 OR NOT text MATCHES "}\n$")
  message(FATAL_ERROR "size limit: exit ${rc}, ${size} bytes\n${err}")
endif()
read_lines(${WORK_DIR}/limit.jsonl lines)
list(GET lines -1 last)
string(JSON seq GET "${last}" _seq)

# Standard output nobody reads (a pipe into `sleep`): the lines wait in a bounded queue; when it
# is full the recording stops (exit 1), or with --drop-when-behind lines are dropped and counted
# and --seconds still ends the run (exit 0). Either way the program ends long before `sleep`
# closes the pipe, so no write ever fails with a broken pipe.
execute_process(COMMAND ${CLI} --simulate --time-scale 0.05 --sim-config ${WORK_DIR}/bin250.json
                        monitor --device C4:7A:1E:05:22:0A --seconds 60
                COMMAND sleep 4
                RESULTS_VARIABLE rcs ERROR_VARIABLE err)
list(GET rcs 0 rc)
if(NOT rc EQUAL 1 OR NOT err MATCHES "the output did not keep up" OR err MATCHES "Broken pipe")
  message(FATAL_ERROR "unread output: exit ${rc}\n${err}")
endif()
execute_process(COMMAND ${CLI} --simulate --time-scale 0.05 --sim-config ${WORK_DIR}/bin250.json
                        monitor --device C4:7A:1E:05:22:0A --seconds 40 --drop-when-behind
                COMMAND sleep 5
                RESULTS_VARIABLE rcs ERROR_VARIABLE err)
list(GET rcs 0 rc)
if(NOT rc EQUAL 0 OR NOT err MATCHES "dropped [0-9]+ lines because the output fell behind"
   OR NOT err MATCHES "切断しました。" OR err MATCHES "Broken pipe")
  message(FATAL_ERROR "unread output, dropping: exit ${rc}\n${err}")
endif()

# Link loss after 120 frames: all 120 written, the last line whole, exit 1.
file(WRITE ${WORK_DIR}/linkloss.json
     "{\"band\":{\"installed\":{\"stream\":\"binary\",\"frame_rate_hz\":200}},\"faults\":{\"drop_link_after_frames\":120}}")
run_cli(1 --simulate --time-scale 0.05 --sim-config ${WORK_DIR}/linkloss.json monitor
        --device C4:7A:1E:05:22:0A --seconds 30 --output ${WORK_DIR}/cut.jsonl)
read_lines(${WORK_DIR}/cut.jsonl lines)
list(LENGTH lines n)
if(NOT n EQUAL 120)
  message(FATAL_ERROR "expected 120 lines before the link loss, got ${n}\n${ERR}")
endif()
list(GET lines -1 last)
string(JSON seq GET "${last}" _seq)
if(NOT seq EQUAL 119)
  message(FATAL_ERROR "last frame: ${last}")
endif()
if(NOT ERR MATCHES "コマンド送信不可: 接続が切れました。" OR NOT ERR MATCHES "lost")
  message(FATAL_ERROR "link loss not reported:\n${ERR}")
endif()

# Ctrl-C: a clean end with what was received. timeout(1) signals the program alone
# (--foreground): without it the signal goes to the program and then to its group again, a second
# interrupt that ends the process at once.
find_program(TIMEOUT timeout)
if(TIMEOUT)
  execute_process(COMMAND ${TIMEOUT} --foreground --preserve-status -s INT 1.5 ${CLI} --simulate monitor
                          --device C4:7A:1E:05:22:0A --output ${WORK_DIR}/int.jsonl
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err MATCHES "切断しました。")
    message(FATAL_ERROR "Ctrl-C: exit ${rc}\n${err}")
  endif()
  read_lines(${WORK_DIR}/int.jsonl lines)
  list(LENGTH lines n)
  if(n LESS 10)
    message(FATAL_ERROR "Ctrl-C: only ${n} lines")
  endif()
  # SIGTERM ends the recording as Ctrl-C does, but with the interrupt's exit status.
  execute_process(COMMAND ${TIMEOUT} --foreground --preserve-status -s TERM 1.5 ${CLI} --simulate monitor
                          --device C4:7A:1E:05:22:0A --output ${WORK_DIR}/term.jsonl
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  read_lines(${WORK_DIR}/term.jsonl lines)
  list(LENGTH lines n)
  if(NOT rc EQUAL 130 OR NOT err MATCHES "interrupted: recording ended"
     OR NOT err MATCHES "切断しました。" OR n LESS 10)
    message(FATAL_ERROR "SIGTERM: exit ${rc}, ${n} lines\n${err}")
  endif()
  # Ctrl-C ends a run whose output nobody reads.
  execute_process(COMMAND ${TIMEOUT} --foreground --preserve-status -s INT 1.5 ${CLI} --simulate
                          --time-scale 0.05 --sim-config ${WORK_DIR}/bin250.json monitor
                          --device C4:7A:1E:05:22:0A --drop-when-behind
                  COMMAND sleep 5
                  RESULTS_VARIABLE rcs ERROR_VARIABLE err)
  list(GET rcs 0 rc)
  if(NOT rc EQUAL 0 OR NOT err MATCHES "interrupted: recording ended" OR err MATCHES "Broken pipe")
    message(FATAL_ERROR "Ctrl-C with unread output: exit ${rc}\n${err}")
  endif()
endif()

# decode: one JSON object per argument; integers stay integers, reals keep a fraction.
run_cli(0 decode 2b702b312b322b33262b612b302e352b2d312b326533260d0a
        fb07000102030405060708090a0b0cff00e00010ff7f004000c000000020efbe 0102)
string(REGEX MATCHALL "[^\n]+" lines "${OUT}")
list(GET lines 0 l0)
if(NOT l0 STREQUAL "{\"packets\":[{\"p\":[1,2,3]},{\"a\":[0.5,-1,2000.0]}],\"merged\":{\"p\":[1,2,3],\"a\":[0.5,-1,2000.0]},\"display\":\"+p+1+2+3&+a+0.5+-1+2e3&\\r\\n\"}")
  message(FATAL_ERROR "decode text: ${l0}")
endif()
list(GET lines 1 l1)
string(JSON seq GET "${l1}" merged _seq)
string(JSON a0 GET "${l1}" merged a 0)
string(JSON display GET "${l1}" display)
if(NOT seq EQUAL 7 OR NOT l1 MATCHES "\"a\":\\[-1.0," OR NOT display MATCHES "^BIN #007  fb 07 00 01")
  message(FATAL_ERROR "decode binary: ${l1}")
endif()
list(GET lines 2 l2)
if(NOT l2 STREQUAL "{\"packets\":[{\"_bin\":[1,2]}],\"merged\":{\"_bin\":[1,2]},\"display\":\"HEX 01 02\"}")
  message(FATAL_ERROR "decode other bytes: ${l2}")
endif()

run_cli(2 decode fb0 00)
if(NOT ERR MATCHES "fb0")
  message(FATAL_ERROR "odd length not named: ${ERR}")
endif()
run_cli(2 decode 00 zz)
if(NOT ERR MATCHES "zz" OR NOT OUT STREQUAL "")
  message(FATAL_ERROR "non-hex digit not named: ${ERR}${OUT}")
endif()
