# Run by CPack (CPACK_PRE_BUILD_SCRIPTS, from scripts/build-package) on its
# staging tree before the .deb is made. CMake's strip keeps the .comment
# section that the C runtime's start files bring (the compiler's version
# string); Debian strips it from every packaged program.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
if(NOT programs)
  message(FATAL_ERROR "no program under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND objcopy --remove-section=.comment "${program}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${program}")
  endif()
endforeach()
