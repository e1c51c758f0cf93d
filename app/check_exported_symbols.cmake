# Fails when two layer libraries export the same strong symbol. The dynamic linker
# binds every call to the first library that defines it, with no error, so one
# layer's function would silently run in place of another's.
# Usage: cmake -DNM=<nm> -DLIBRARIES=<a.so;b.so;...> -P check_exported_symbols.cmake
set(owners "")
set(clashes "")
foreach(library ${LIBRARIES})
  execute_process(COMMAND ${NM} -D --defined-only ${library}
    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  get_filename_component(name ${library} NAME)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line ${lines})
    # Code and data defined here; weak symbols (inline functions, templates) may repeat.
    if(line MATCHES "^[0-9a-f]+ [TDBR] (.+)$")
      set(symbol ${CMAKE_MATCH_1})
      if(symbol MATCHES "^(_edata|_end|__bss_start|_init|_fini)$")
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "owner_${symbol}" key)
      if(DEFINED ${key})
        list(APPEND clashes "${symbol}: ${${key}} and ${name}")
      else()
        set(${key} ${name})
      endif()
    endif()
  endforeach()
endforeach()
if(clashes)
  list(JOIN clashes "\n  " text)
  message(FATAL_ERROR "Symbols exported by more than one layer library:\n  ${text}")
endif()
