#include "web/server/url_decode.h"

#include <sstream>

namespace http::server {

bool url_decode(const std::string& in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 3 > in.size()) {
                return false;
            }
            // A formatted read, as the console always did: leading blanks and a sign are accepted.
            int value = 0;
            std::istringstream is(in.substr(i + 1, 2));
            if (!(is >> std::hex >> value)) {
                return false;
            }
            out += static_cast<char>(value & 0xff);
            i += 2;
        } else if (in[i] == '+') {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return true;
}

}  // namespace http::server
