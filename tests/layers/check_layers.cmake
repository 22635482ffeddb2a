# Shows the layer checks of cmake/library.cmake at work: an upward include
# does not compile with a layer's include root, and an upward call does not
# link into a layer's check object. Each failure is paired with a control
# that differs only in the upward reference and must succeed.
#   -DCXX= -DFLAGS= -DROOT=<layer include root> -DINCLUDES=<|-list>
#   -DLIBS=<|-list of what the layer may link> -DSOURCE_DIR= -DWORK=
# (Lists are separated by '|' on the command line.)
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
string(REPLACE "|" ";" LIBS "${LIBS}")
set(includes -I${ROOT})
foreach(dir ${INCLUDES})
  list(APPEND includes -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(compile source define out result_var output_var)
  execute_process(COMMAND ${CXX} ${flags} -std=c++20 -fPIC ${define} ${includes} -c ${SOURCE_DIR}/${source} -o ${out}
                  RESULT_VARIABLE r OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(${result_var} ${r} PARENT_SCOPE)
  set(${output_var} "${o}${e}" PARENT_SCOPE)
endfunction()

function(link object out result_var output_var)
  execute_process(COMMAND ${CXX} ${flags} -shared -o ${out} ${object} -Wl,--no-undefined ${LIBS} -lpthread
                  RESULT_VARIABLE r OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(${result_var} ${r} PARENT_SCOPE)
  set(${output_var} "${o}${e}" PARENT_SCOPE)
endfunction()

# Includes.
compile(upward_include.cpp -DLAYER_CONTROL ${WORK}/include_control.o r out)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "the control of the include check does not compile:\n${out}")
endif()
compile(upward_include.cpp "" ${WORK}/include_upward.o r out)
if(r EQUAL 0)
  message(FATAL_ERROR "an include from the layer above compiled with the connection layer's include root")
endif()
if(NOT out MATCHES "backend/ldv.h")
  message(FATAL_ERROR "the upward include failed for another reason:\n${out}")
endif()

# Calls.
foreach(variant control upward)
  set(define "")
  if(variant STREQUAL "control")
    set(define -DLAYER_CONTROL)
  endif()
  compile(upward_call.cpp "${define}" ${WORK}/call_${variant}.o r out)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "upward_call.cpp (${variant}) does not compile:\n${out}")
  endif()
  link(${WORK}/call_${variant}.o ${WORK}/call_${variant}.so r out)
  if(variant STREQUAL "control" AND NOT r EQUAL 0)
    message(FATAL_ERROR "the control of the link check does not link:\n${out}")
  endif()
  if(variant STREQUAL "upward")
    if(r EQUAL 0)
      message(FATAL_ERROR "a call to the layer above linked into the connection layer's check object")
    endif()
    if(NOT out MATCHES "undefined reference to `RunSltaService")
      message(FATAL_ERROR "the upward call failed to link for another reason:\n${out}")
    endif()
  endif()
endforeach()
