# Writes the start-up script of the client protocol's server end: the routine's source
# lines stored in ^ROUTINE("%KVRSRV"), the routine compiled (the run ends in an error when
# a line is in error), then the listener on ListenPort of section TCP of kovra.ini.
# cmake -DSOURCE=kvrsrv.m -DOUTPUT=kovrasrv.x -P make_script.cmake
file(READ ${SOURCE} text)
# M text holds the characters that CMake's lists treat as separators and brackets: they
# stand aside as control characters while the text is split into lines.
string(ASCII 1 semicolon)
string(ASCII 2 open)
string(ASCII 3 close)
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "[" "${open}" text "${text}")
string(REPLACE "]" "${close}" text "${text}")
string(REPLACE "\"" "\"\"" text "${text}")
string(REGEX REPLACE "\n$" "" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(script "K ^ROUTINE(\"%KVRSRV\")\n")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  string(APPEND script "S ^ROUTINE(\"%KVRSRV\",${number})=\"${line}\"\n")
endforeach()
# A line in error fails the run before the listener (a -x line's HALT would end that line only).
string(APPEND script "S $EC=$S($V(\"ROU\",\"c\",\"%KVRSRV\"):\",UKVRCOMPILE,\",1:\"\") ")
string(APPEND script "D LISTEN^%KVRSRV($V(\"PROC\",17))\n")
string(REPLACE "${semicolon}" ";" script "${script}")
string(REPLACE "${open}" "[" script "${script}")
string(REPLACE "${close}" "]" script "${script}")
file(WRITE ${OUTPUT} "${script}")
