# The English texts of the error codes, generated from their one list
# (bindings/python/quorvex/error_messages.tsv, which the Python binding reads
# as it is):
#   QuorvexMessages.h   QUORVEX_ERROR_LIST(X), X(code, name, "English text"),
#                       for the tool and the C++ interface (installed);
#   QuorvexMessages.cs  the same table for the C# binding;
#   errors.md           the reference page of the codes (English and the
#                       library's Japanese texts).
# Run at configure time; a change of the list configures again.

set(QUORVEX_MESSAGES_LIST ${CMAKE_SOURCE_DIR}/bindings/python/quorvex/error_messages.tsv)
set(QUORVEX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${QUORVEX_MESSAGES_LIST})

file(STRINGS ${QUORVEX_MESSAGES_LIST} _qm_lines ENCODING UTF-8)
set(_qm_c "")
set(_qm_cs "")
set(_qm_md "")
foreach(_qm_line IN LISTS _qm_lines)
  if(_qm_line MATCHES "^#" OR _qm_line STREQUAL "")
    continue()
  endif()
  if(NOT _qm_line MATCHES "^([0-9]+)\t([A-Za-z]+)\t([^\t]+)(\t(.*))?$")
    message(FATAL_ERROR "${QUORVEX_MESSAGES_LIST}: not a code, a name and a text: '${_qm_line}'")
  endif()
  set(_qm_code ${CMAKE_MATCH_1})
  set(_qm_name ${CMAKE_MATCH_2})
  set(_qm_english "${CMAKE_MATCH_3}")
  set(_qm_japanese "${CMAKE_MATCH_5}")
  string(REPLACE "\\" "\\\\" _qm_escaped "${_qm_english}")
  string(REPLACE "\"" "\\\"" _qm_escaped "${_qm_escaped}")
  string(REPLACE "\"" "\\\"" _qm_original "${_qm_japanese}")
  string(APPEND _qm_c "  X(${_qm_code}, ${_qm_name}, \"${_qm_escaped}\", \"${_qm_original}\") \\\n")
  string(APPEND _qm_cs "            { ${_qm_code}, \"${_qm_escaped}\" },\n")
  if(_qm_code LESS 10000)
    if(_qm_japanese STREQUAL "")
      set(_qm_japanese "(empty)")
    endif()
    string(APPEND _qm_md "| ${_qm_code} | `${_qm_name}` | ${_qm_japanese} | ${_qm_english} |\n")
  else()
    string(APPEND _qm_md_socket "| ${_qm_code} | `${_qm_name}` | ${_qm_english} |\n")
  endif()
endforeach()

file(WRITE ${QUORVEX_GENERATED_DIR}/QuorvexMessages.h.tmp
"/* English texts of the Quorvex error codes. Generated from error_messages.tsv
 * by cmake/messages.cmake: edit the list, not this file.
 *
 * QUORVEX_ERROR_LIST(X) calls X(code, name, \"English text\", \"original\") for
 * the library's codes 0..13 and for the socket errors that the library
 * commonly reports; the original is the library's own text converted to
 * UTF-8 (the library sends it in code page 932), empty for socket errors. */
#ifndef QUORVEX_MESSAGES_H
#define QUORVEX_MESSAGES_H

#define QUORVEX_ERROR_LIST(X) \\
${_qm_c}
#endif /* QUORVEX_MESSAGES_H */
")
file(WRITE ${QUORVEX_GENERATED_DIR}/QuorvexMessages.cs.tmp
"// English texts of the Quorvex error codes. Generated from error_messages.tsv
// by cmake/messages.cmake: edit the list, not this file.
using System.Collections.Generic;

namespace Quorvex
{
    public static partial class QuorvexText
    {
        private static readonly Dictionary<int, string> EnglishTexts = new Dictionary<int, string>
        {
${_qm_cs}        };
    }
}
")
file(READ ${CMAKE_SOURCE_DIR}/docs/errors.md.in _qm_page)
string(REPLACE "@QUORVEX_ERROR_ROWS@" "${_qm_md}" _qm_page "${_qm_page}")
string(REPLACE "@QUORVEX_SOCKET_ROWS@" "${_qm_md_socket}" _qm_page "${_qm_page}")
file(WRITE ${QUORVEX_GENERATED_DIR}/errors.md.tmp "${_qm_page}")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/docs/errors.md.in)
# Rewritten only when they change, so that a configure rebuilds nothing else.
foreach(_qm_file QuorvexMessages.h QuorvexMessages.cs errors.md)
  configure_file(${QUORVEX_GENERATED_DIR}/${_qm_file}.tmp ${QUORVEX_GENERATED_DIR}/${_qm_file}
                 COPYONLY)
endforeach()
