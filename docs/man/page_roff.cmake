# SPDX-License-Identifier: Apache-2.0
# Makes scdoc's roff read the same in every locale: hyphenation off after .TH (which turns it
# back on), so that no option name is broken across lines, and the characters beyond ASCII as
# strings that are the character where the output device has it and an ASCII stand-in where it
# has not (the C locale), so that man warns of nothing and drops nothing. A character beyond
# ASCII that has no stand-in here stops the build.
# Usage: cmake -DIN=ROFF -DOUT=ROFF -P page_roff.cmake
file(READ ${IN} roff)
# character, its code point, the string's name, the stand-in
set(characters "：|FF1A|fwcolon|:" "…|2026|ellipsis|...")
# .cflags 0 -: no line break after a hyphen either, so that --whole-flash stays whole.
set(strings ".nh\n.cflags 0 -")
foreach(entry ${characters})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 character)
  list(GET entry 1 code)
  list(GET entry 2 name)
  list(GET entry 3 stand_in)
  string(REPLACE "${character}" "\\*[${name}]" roff "${roff}")
  string(APPEND strings "\n.ie c \\[u${code}] .ds ${name} \\[u${code}]\n.el .ds ${name} ${stand_in}")
endforeach()
string(REGEX MATCH "[^\t\n\r -~]" other "${roff}")
if(other)
  message(FATAL_ERROR "${IN}: '${other}' has no ASCII stand-in in page_roff.cmake")
endif()
# After the .TH line: "\n.TH ...\n" ends at the first line break after its start.
string(FIND "${roff}" "\n.TH " th)
if(th LESS 0)
  message(FATAL_ERROR "${IN}: no .TH line")
endif()
math(EXPR th "${th} + 1")
string(SUBSTRING "${roff}" ${th} -1 tail)
string(FIND "${tail}" "\n" th_length)
math(EXPR cut "${th} + ${th_length} + 1")
string(SUBSTRING "${roff}" 0 ${cut} head)
string(SUBSTRING "${roff}" ${cut} -1 tail)
file(WRITE ${OUT} "${head}${strings}\n${tail}")
