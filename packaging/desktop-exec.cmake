# Quotes ZENTARO_DESKTOP_EXEC, a program's path, for a desktop entry's Exec
# key when it holds anything but plain path characters: inside double quotes,
# ", `, $ and \ take a backslash, then every backslash is doubled for the
# string value, and % is doubled for the field codes.
if(NOT ZENTARO_DESKTOP_EXEC MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REPLACE "\\" "\\\\" quoted "${ZENTARO_DESKTOP_EXEC}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(ZENTARO_DESKTOP_EXEC "\"${quoted}\"")
endif()
