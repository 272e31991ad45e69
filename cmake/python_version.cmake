# The interpreter the build takes: CPython 3.11 only.  The package's import layers read that
# version's own records (the import system's record of the threads waiting for module locks, the
# module locks' fields, the interpreter's instruction numbers and runtime state), which other
# versions hold in other forms.
function(zentra_check_python_version version executable)
  if(NOT version MATCHES "^3\\.11(\\.|$)")
    message(FATAL_ERROR "zentra_ts_libs needs Python 3.11; found Python ${version} (${executable})")
  endif()
endfunction()
