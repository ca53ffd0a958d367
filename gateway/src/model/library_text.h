// The library's error texts in UTF-8. The library writes its own texts
// (codes below 10000) in code page 932 and system texts (socket errors) in
// the system's code page. Its own texts are known: the project's list of
// error texts holds each one converted (QuorvexMessages.h), so a text that
// has the shape of the listed one for its code is that one. Anything else
// goes through the system's converter (os/system.h).
#pragma once

#include <string>

namespace gw {

// UTF-8 of the library's text `bytes` for error `code`.
std::string libraryTextToUtf8(int code, const std::string& bytes);

}  // namespace gw
