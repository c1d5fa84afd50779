# cmake -DOUT=<file> -DINPUTS=<a;b;...> -P Bundle.cmake
# Joins files into one served file. Source-map comments go (no map is served) and the Font Awesome style sheet's
# font paths become the console's routes.
set(text "")
foreach(input ${INPUTS})
  file(READ "${input}" part)
  string(REGEX REPLACE "//# sourceMappingURL=[^\n]*" "" part "${part}")
  string(REGEX REPLACE "/\\*# sourceMappingURL=[^*]*\\*/" "" part "${part}")
  string(REPLACE "../fonts/fontawesome-webfont" "/fontawesome_webfont" part "${part}")
  string(APPEND text "${part}\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
