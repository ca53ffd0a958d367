// Text conversions the OS layer's Windows files share (implemented in
// system_win32.cpp); not part of the layer's interface.
#pragma once

#include <windows.h>

#include <string>

namespace gw::os::win32 {

// Text of a code page (CP_ACP, CP_UTF8, 932) as UTF-16.
std::wstring wide(const std::string& text, UINT codePage);
// UTF-16 as UTF-8 (length -1: up to the terminator).
std::string utf8(const wchar_t* text, int length);

}  // namespace gw::os::win32
