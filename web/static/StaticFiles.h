#pragma once
// The console's static files and page templates, compiled into the program (vendor/ and console/ beside this
// header; vendor/README.md lists the libraries). Looked up by file name, never by a request path.

#include <string_view>

namespace Vexil::StaticFiles {

// The bytes of the named file ("style.css", "main.html", ...); empty when there is no such file.
std::string_view get(std::string_view name);

}  // namespace Vexil::StaticFiles
