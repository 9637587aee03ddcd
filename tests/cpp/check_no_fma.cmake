# Fails if any object file in OBJECTS holds a fused multiply-add instruction
# (GNU or LLVM objdump): x86-64 vfmadd/vfmsub/vfnmadd/vfnmsub in all their
# forms; AArch64 scalar fmadd/fmsub/fnmadd/fnmsub, Advanced SIMD fmla/fmls
# (vector and by element, also as Apple's syntax writes them, fmla.2d) and
# SVE's fmad/fmsb/fnmad/fnmsb/fnmla/fnmls.
# Run as: cmake -DOBJDUMP=... -DOBJECTS=a.o;b.o -P check_no_fma.cmake
if(NOT OBJDUMP OR NOT OBJECTS)
  message(FATAL_ERROR "OBJDUMP and OBJECTS must be given")
endif()
set(found "")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${object}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT listing MATCHES "\n[ \t]*[0-9a-f]+:[ \t]")
    message(FATAL_ERROR "could not disassemble ${object}")
  endif()
  string(REGEX MATCHALL "\t(vfn?m(add|sub)[a-z0-9]*|fn?m(add|sub|ad|sb)|fn?ml[as])(\\.[0-9a-z]+)?[ \t\n]"
         hits "${listing}")
  if(hits)
    list(LENGTH hits n)
    list(GET hits 0 first)
    string(STRIP "${first}" first)
    string(APPEND found "  ${object}: ${n} fused multiply-add instructions, first ${first}\n")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "kernel code holds fused multiply-add:\n${found}")
endif()
list(LENGTH OBJECTS count)
message(STATUS "no fused multiply-add in ${count} kernel objects")
