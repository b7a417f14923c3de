# Writes OUTPUT: one __CRT_UUID_DECL per interface that the web view SDK's header HEADER declares,
# so that MinGW's __uuidof knows their identifiers (the SDK carries them only in a library for
# another compiler). Run with cmake -DHEADER=... -DOUTPUT=... -P webview_uuids.cmake.
file(READ ${HEADER} text)
string(REGEX MATCHALL
  "MIDL_INTERFACE\\(\"[0-9a-fA-F-]+\"\\)[ \t\r\n]+[A-Za-z0-9_]+ : public" declarations "${text}")
set(out "// Generated from ${HEADER}; do not edit.\n#pragma once\n")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*\"([0-9a-fA-F-]+)\".*" "\\1" guid "${declaration}")
  string(REGEX REPLACE ".*[ \t\r\n]([A-Za-z0-9_]+) : public" "\\1" name "${declaration}")
  string(REPLACE "-" "" hex "${guid}")
  string(SUBSTRING "${hex}" 0 8 part1)
  string(SUBSTRING "${hex}" 8 4 part2)
  string(SUBSTRING "${hex}" 12 4 part3)
  set(line "__CRT_UUID_DECL(${name}, 0x${part1}, 0x${part2}, 0x${part3}")
  foreach(at RANGE 16 30 2)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    string(APPEND line ", 0x${byte}")
  endforeach()
  string(APPEND out "${line})\n")
endforeach()
file(WRITE ${OUTPUT}.new "${out}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
