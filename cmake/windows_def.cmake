# Writes the module-definition file of libquorvane.dll: the library's own C
# names, as its objects define them, and the threads interface of the
# statically linked winpthreads (pthread_*, sem_*, sched_*), which the DLL
# re-exports because Debian ships no pthreads DLL for applications to use.
# Arguments: NM, OUT, OBJECTS (a list), PTHREAD_LIB.
set(names "")
function(collect file pattern)
  execute_process(COMMAND ${NM} -g --defined-only ${file}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    # i686 C names carry one leading underscore; a stdcall name ends in @N.
    if(line MATCHES "^[0-9a-fA-F]+ [TDRB] _([A-Za-z_][A-Za-z0-9_]*)(@[0-9]+)?$")
      set(sym ${CMAKE_MATCH_1})
      if(sym MATCHES "${pattern}")
        list(APPEND names "${sym}${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  set(names ${names} PARENT_SCOPE)
endfunction()

foreach(obj IN LISTS OBJECTS)
  collect(${obj} "^(xp|XP_|__xp|quorvane_name$)")
endforeach()
collect(${PTHREAD_LIB} "^(pthread_|sem_|sched_)")
list(REMOVE_DUPLICATES names)
list(SORT names)
string(REPLACE ";" "\n  " body "${names}")
file(WRITE ${OUT}.tmp "LIBRARY libquorvane.dll\nEXPORTS\n  ${body}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
