# Renders one manual page as plain text for the Windows zip, as man shows it on a terminal:
# groff with tbl for the tables and the man macros, UTF-8 for charload's Polish letters, no
# overstriking for bold or underline, and the page's register windows set, so that its examples
# and names are those of the Windows programs. The text gets CR LF line ends and a UTF-8 byte-order
# mark, so that Windows editors read the letters right. Any message from groff fails the build,
# since it means the page does not render as written.
#   cmake -DGROFF=<groff> -DPAGE=<page.1> -DTEXT=<page.txt> -P render_man.cmake
execute_process(COMMAND ${GROFF} -t -man -Tutf8 -P-cbou -rwindows=1 ${PAGE}
                OUTPUT_VARIABLE text ERROR_VARIABLE messages RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT messages STREQUAL "" OR text STREQUAL "")
  message(FATAL_ERROR "groff could not render ${PAGE} (${status}):\n${messages}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 bom)
file(WRITE ${TEXT} "${bom}${text}")
