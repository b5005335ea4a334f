# One layer's include path against one header above it: a file that includes `ALLOWED` (a header
# the layer may see) compiles, and one that includes `ABOVE` fails for that header's absence.
# -DCXX=compiler -DFLAGS=the layer's include path (-I… list) -DALLOWED=… -DABOVE=… -DWORK=dir
file(MAKE_DIRECTORY ${WORK})
string(MAKE_C_IDENTIFIER "${ABOVE}" id)
foreach(kind allowed above)
  string(TOUPPER ${kind} var)
  set(src ${WORK}/${id}_${kind}.cpp)
  file(WRITE ${src} "#include \"${${var}}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${FLAGS} ${src}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(kind STREQUAL "allowed" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the layer cannot include ${ALLOWED}, which it may:\n${out}")
  endif()
  if(kind STREQUAL "above")
    string(REPLACE "." "\\." pattern "${ABOVE}")
    if(rc EQUAL 0)
      message(FATAL_ERROR "the layer includes ${ABOVE}, which lies above it")
    elseif(NOT out MATCHES "${pattern}'?:? (No such file|file not found)")
      message(FATAL_ERROR "${ABOVE} failed for another reason than its absence:\n${out}")
    endif()
    message(STATUS "refused: ${out}")
  endif()
endforeach()
