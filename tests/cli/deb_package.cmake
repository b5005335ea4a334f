# Builds the .deb with CPack, checks its control data, unpacks it into a scratch root outside
# the build tree (so the programs run as an installed build, finding their resources beside
# themselves) and runs both programs from there.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit ${rc}\n${out}${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB deb ${WORK_DIR}/solmara-updater_*.deb)
list(LENGTH deb n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK_DIR}, found: ${deb}")
endif()
file(SIZE ${deb} size)
message(STATUS "${deb}: ${size} bytes")

# Dependencies come from the binaries' shared libraries, plus the fonts the window needs.
run(dpkg-deb --field ${deb} Package Version Architecture Depends Recommends)
foreach(want "Package: solmara-updater" "Version: ${VERSION}" "libc6" "libstdc\\+\\+6" "libtk8.6"
             "libtcl8.6" "libzip4" "libssl3" "fonts-noto-cjk" "Recommends: .*bluez")
  if(NOT OUT MATCHES "${want}")
    message(FATAL_ERROR "control data without ${want}:\n${OUT}")
  endif()
endforeach()

if(DEFINED ENV{TMPDIR})
  set(tmp $ENV{TMPDIR})
else()
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 10 tag)
set(root ${tmp}/solmara-deb-${tag})
run(dpkg -x ${deb} ${root})

set(home ${root}/usr/lib/solmara-updater)
set(module)
if(QT_MODULE STREQUAL "MODULE_LIBRARY")  # the Bluetooth backend, loaded at its first use
  set(module usr/lib/solmara-updater/lib/libslm_ble_qt.so)
endif()
foreach(f ${module} usr/bin/solmara-cli usr/bin/solmara-updater
          usr/lib/solmara-updater/Resources/prebuilt_firmwares/catalog.json
          usr/lib/solmara-updater/Resources/prebuilt_firmwares/solmara_v2.4.0_binary100.zip
          usr/lib/solmara-updater/Resources/icon.png
          usr/share/applications/solmara-updater.desktop
          usr/share/icons/hicolor/48x48/apps/solmara-updater.png
          usr/share/icons/hicolor/256x256/apps/solmara-updater.png
          usr/share/bash-completion/completions/solmara-cli
          usr/share/man/man1/solmara-cli.1.gz usr/share/man/man1/solmara-updater.1.gz)
  if(NOT EXISTS ${root}/${f})
    file(REMOVE_RECURSE ${root})
    message(FATAL_ERROR "the package lacks ${f}")
  endif()
endforeach()
if(NOT IS_SYMLINK ${root}/usr/bin/solmara-cli)
  file(REMOVE_RECURSE ${root})
  message(FATAL_ERROR "usr/bin/solmara-cli is not a link to the program's own folder")
endif()

execute_process(COMMAND ${root}/usr/bin/solmara-cli --version RESULT_VARIABLE rc_version
                OUTPUT_VARIABLE version ERROR_VARIABLE err_version)
execute_process(COMMAND ${root}/usr/bin/solmara-cli check
                        ${home}/Resources/prebuilt_firmwares/solmara_v2.4.0_binary100.zip
                RESULT_VARIABLE rc_check OUTPUT_VARIABLE check ERROR_VARIABLE err_check)
set(updater ${root}/usr/bin/solmara-updater --smoke-test)
if(NOT DEFINED ENV{DISPLAY} OR "$ENV{DISPLAY}" STREQUAL "")
  set(updater xvfb-run -a -s "-screen 0 1600x1000x24" ${updater})
endif()
execute_process(COMMAND ${updater} RESULT_VARIABLE rc_smoke OUTPUT_VARIABLE smoke
                ERROR_VARIABLE err_smoke TIMEOUT 120)
# The man pages are the programs' own help: a command and an option of each are in them.
foreach(page "solmara-cli;monitor;--drop-when-behind" "solmara-updater;--simulate;--smoke-test")
  list(GET page 0 prog)
  execute_process(COMMAND gzip -dc ${root}/usr/share/man/man1/${prog}.1.gz OUTPUT_VARIABLE man)
  string(REPLACE "\\-" "-" man "${man}")
  list(SUBLIST page 1 -1 words)
  foreach(word IN LISTS words)
    if(NOT man MATCHES "${word}")
      file(REMOVE_RECURSE ${root})
      message(FATAL_ERROR "the man page of ${prog} does not mention ${word}:\n${man}")
    endif()
  endforeach()
endforeach()
set(desktop_ok 0)
find_program(DESKTOP_VALIDATE desktop-file-validate)
if(DESKTOP_VALIDATE)
  execute_process(COMMAND ${DESKTOP_VALIDATE} ${root}/usr/share/applications/solmara-updater.desktop
                  RESULT_VARIABLE desktop_ok OUTPUT_VARIABLE desktop_out ERROR_VARIABLE desktop_out)
endif()
file(REMOVE_RECURSE ${root})

if(NOT rc_version EQUAL 0 OR NOT version STREQUAL "solmara-cli ${VERSION}\n")
  message(FATAL_ERROR "solmara-cli --version: exit ${rc_version}\n${version}${err_version}")
endif()
if(NOT rc_check EQUAL 0)
  message(FATAL_ERROR "solmara-cli check on the installed demo package: exit ${rc_check}\n"
                      "${check}${err_check}")
endif()
if(NOT rc_smoke EQUAL 0 OR NOT smoke MATCHES "SMOKE_OK ${VERSION}")
  message(FATAL_ERROR "solmara-updater --smoke-test: exit ${rc_smoke}\n${smoke}${err_smoke}")
endif()
if(NOT desktop_ok EQUAL 0)
  message(FATAL_ERROR "desktop-file-validate:\n${desktop_out}")
endif()
