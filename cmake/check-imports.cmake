# Checks that Windows programs import only DLLs that come with Windows: no
# MinGW runtime (libstdc++, libgcc, libwinpthread), and neither wintun.dll
# nor wpcap.dll, which the service loads at run time from a place it chose.
#
# cmake -DOBJDUMP=... -DPROGRAMS="a.exe;b.exe" -P cmake/check-imports.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP PROGRAMS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check-imports: ${var} not given")
    endif()
endforeach()

# Lower case. The API sets (api-ms-win-*) resolve to system DLLs.
set(system_dlls
    advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll
    msvcrt.dll ntdll.dll ole32.dll oleaut32.dll rpcrt4.dll secur32.dll
    shell32.dll shlwapi.dll ucrtbase.dll user32.dll userenv.dll version.dll
    winmm.dll ws2_32.dll)

set(failed 0)
foreach(program ${PROGRAMS})
    execute_process(COMMAND ${OBJDUMP} -p ${program}
                    OUTPUT_VARIABLE dump RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "check-imports: ${OBJDUMP} -p ${program} failed: ${error}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
    if(NOT lines)
        message(FATAL_ERROR "check-imports: no imports found in ${program}: not a PE program?")
    endif()
    set(names)
    foreach(line ${lines})
        string(REGEX REPLACE "DLL Name: *" "" name "${line}")
        string(STRIP "${name}" name)
        string(TOLOWER "${name}" lower)
        list(APPEND names ${name})
        if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
            message(SEND_ERROR "${program} imports ${name}, which does not come with Windows")
            set(failed 1)
        endif()
    endforeach()
    list(JOIN names ", " names)
    message(STATUS "${program}: ${names}")
endforeach()
if(failed)
    message(FATAL_ERROR "check-imports: link statically (-static) and load optional DLLs at run time")
endif()
