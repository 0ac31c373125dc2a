# Writes the source of an executable built from a FAUST architecture file, as FAUST's own tools
# write it: the architecture's text with its intrinsics marker removed, its class marker replaced
# by the text of the processing class, and its class name "mydsp" replaced by ours (what FAUST's
# -cn option does to an architecture file). The class name is replaced in the architecture's text
# only, before the class goes in.
#
#   cmake -DARCHITECTURE=<file> -DCLASS_SOURCE=<file> -DCLASS_NAME=<name> -DOUTPUT=<file>
#         -P architecture_source.cmake
foreach(variable ARCHITECTURE CLASS_SOURCE CLASS_NAME OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "architecture_source.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ "${ARCHITECTURE}" architecture)
file(READ "${CLASS_SOURCE}" class)

foreach(marker "<<includeIntrinsic>>" "<<includeclass>>")
  string(FIND "${architecture}" "${marker}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "${ARCHITECTURE} has no ${marker} marker")
  endif()
endforeach()

string(REPLACE "mydsp" "${CLASS_NAME}" architecture "${architecture}")
string(REPLACE "<<includeIntrinsic>>" "" architecture "${architecture}")
string(REPLACE "<<includeclass>>" "${class}" source "${architecture}")

file(WRITE "${OUTPUT}" "${source}")
