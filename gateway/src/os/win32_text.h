// Text conversions and paths the OS layer's Windows files share (implemented in
// system_win32.cpp); not part of the layer's interface.
#pragma once

#include <windows.h>

#include <string>

namespace gw::os::win32 {

// Text of a code page (CP_ACP, CP_UTF8, 932) as UTF-16.
std::wstring wide(const std::string& text, UINT codePage);
// UTF-16 as text of a code page (length -1: up to the terminator); "" when
// it cannot be converted.
std::string narrow(const wchar_t* text, int length, UINT codePage);
inline std::string utf8(const wchar_t* text, int length) { return narrow(text, length, CP_UTF8); }

// The full path of a file name (GetFullPathNameW); "" when it has none.
std::wstring fullPath(const std::wstring& path);

}  // namespace gw::os::win32
