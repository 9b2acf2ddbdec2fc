# SPDX-License-Identifier: Apache-2.0
# A document as a package installs it: the SPDX line of a text of ours dropped, and in the README
# the tables of pictures, which the packages do not hold, replaced by a line that says where
# they are. Usage: cmake -DIN=FILE -DOUT=FILE -P packaged_doc.cmake
file(READ ${IN} text)
string(REGEX REPLACE "^SPDX-License-Identifier: [^\n]*\n" "" text "${text}")
# A table whose rows after the header and the rule are pictures: "| ![...](...) | ... |".
string(REGEX REPLACE "\\|[^\n]*\n\\|---[^\n]*\n(\\| !\\[[^\n]*\n)+"
       "(Pictures of the window: docs/screenshots in Kestrun's source.)\n" text "${text}")
file(WRITE ${OUT} "${text}")
