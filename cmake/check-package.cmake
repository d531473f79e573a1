# Builds the Windows packages of a build folder into a folder of its own and
# checks the ZIP's contents: the two programs and the README, in one folder
# named as the package, nothing else.
#
# cmake -DCPACK=... -DBUILD_DIR=... -DOUT_DIR=... -DPACKAGE=name-version-win64
#       -P cmake/check-package.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var CPACK BUILD_DIR OUT_DIR PACKAGE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check-package: ${var} not given")
    endif()
endforeach()

file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(COMMAND ${CPACK} -G "ZIP;NSIS" -B ${OUT_DIR}
                        --config ${BUILD_DIR}/CPackConfig.cmake
                WORKING_DIRECTORY ${BUILD_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "check-package: cpack failed:\n${output}")
endif()

set(zip ${OUT_DIR}/${PACKAGE}.zip)
foreach(file ${zip} ${OUT_DIR}/${PACKAGE}.exe)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "check-package: ${file} was not made:\n${output}")
    endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip}
                RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE error)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "check-package: cannot list ${zip}: ${error}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
# Folder entries, if the archiver writes them, say nothing of the contents.
list(FILTER listing EXCLUDE REGEX "/$")
list(SORT listing)
set(expected ${PACKAGE}/README-windows.md ${PACKAGE}/eoe-gateway.exe ${PACKAGE}/eoe-gatewayctl.exe)
if(NOT listing STREQUAL expected)
    list(JOIN listing "\n  " got)
    list(JOIN expected "\n  " want)
    message(FATAL_ERROR "check-package: ${zip} holds\n  ${got}\nnot\n  ${want}")
endif()

message(STATUS "check-package: ${zip} and ${PACKAGE}.exe as expected")
