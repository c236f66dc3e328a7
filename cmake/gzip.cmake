# cmake -DINPUT=file -DOUTPUT=file.gz -P gzip.cmake: compresses a file as Debian asks for man
# pages and changelogs, at the best compression and with no name or time stamp inside, so that
# the same input always gives the same bytes.
execute_process(COMMAND gzip -9 --no-name --stdout "${INPUT}" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "gzip ${INPUT} failed: ${status}")
endif()
