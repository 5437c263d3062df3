# cmake -DOUT=<map file> -DFRAGMENTS=<file>|<file>... -P join_ids.cmake
# Writes the class id map: a comment line, then every fragment's lines in the given order.
string(REPLACE "|" ";" files "${FRAGMENTS}")
set(text "# Class id map: resource class name and class id, one class per line.\n")
foreach(f IN LISTS files)
  file(READ ${f} part)
  string(APPEND text "${part}")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
