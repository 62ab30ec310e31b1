cmake_minimum_required(VERSION 3.20)
# Compiles format_check_cases.cc once per case: `valid` must compile; each other case must fail
# and name its fault in the compiler's words. Run by CTest with CXX, SRC and INCLUDE set.
set(cases
  "valid|-"
  "unknown_verb|format_has_unknown_verb_or_flag"
  "width|format_has_unknown_verb_or_flag"
  "lone_percent|format_ends_in_lone_percent"
  "missing_argument|format_has_more_verbs_than_arguments"
  "extra_argument|format_has_more_arguments_than_verbs"
  "d_on_text|format_verb_d_needs_an_integer"
  "w_on_text|format_verb_w_needs_an_Error"
  "s_on_integer|format_verb_s_needs_text_an_Error_or_a_duration"
  "q_on_bool|format_verb_q_needs_text_not_a_number_or_bool"
  "runtime_text|not usable in a constant expression")
set(failed "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 expect)
  execute_process(
    COMMAND ${CXX} -std=c++2b -fsyntax-only -I${INCLUDE} -DFORMAT_CASE_${name} ${SRC}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(name STREQUAL "valid")
    if(NOT rc EQUAL 0)
      list(APPEND failed "valid: did not compile:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failed "${name}: compiled, should have failed")
  elseif(NOT out MATCHES "${expect}")
    list(APPEND failed "${name}: failed without naming ${expect}:\n${out}")
  else()
    message(STATUS "${name}: rejected (${expect})")
  endif()
endforeach()
if(failed)
  string(JOIN "\n" msg ${failed})
  message(FATAL_ERROR "${msg}")
endif()
