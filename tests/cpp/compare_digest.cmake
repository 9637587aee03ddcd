# Fails unless the scalar digest of PROGRAM (test_targets --digest, run
# through EMULATOR if one is given) equals the one in the file REFERENCE,
# written by another build. Run as:
#   cmake -DPROGRAM=... [-DEMULATOR=qemu-aarch64;-L;...] -DREFERENCE=... -P compare_digest.cmake
if(NOT PROGRAM OR NOT REFERENCE)
  message(FATAL_ERROR "PROGRAM and REFERENCE must be given")
endif()
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" --digest
                OUTPUT_VARIABLE digest RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --digest failed (${rc}):\n${digest}")
endif()
file(READ "${REFERENCE}" reference)
if(NOT digest STREQUAL reference)
  message(FATAL_ERROR "the scalar results differ from the reference build's\n"
                      "this build:\n${digest}reference (${REFERENCE}):\n${reference}"
                      "test_targets --values on both builds shows which outputs differ")
endif()
message(STATUS "scalar digest equals the reference build's:\n${digest}")
