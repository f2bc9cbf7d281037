#pragma once
// UTF-8 <-> UTF-16, the text of the Windows API (Windows only).

#include <string>
#include <string_view>

namespace vtl {

// Text that is not valid in its encoding is replaced, never dropped. Any thread.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace vtl
