/*
 * Answers questions about a parsed request. The form checks compare only the start of
 * content_type, so parameters after the type do not matter, and parseJsonBody reads the body
 * through the shared JSON reader.
 */
#include "web/server/request.h"

#include "common/JsonText.h"

#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace http::server {

bool request::isUrlEncoded() const { return content_type.starts_with("application/x-www-form-urlencoded"); }

bool request::isJson() const { return content_type.starts_with("application/json"); }

bool request::isMultipart() const { return content_type.starts_with("multipart/form-data"); }

boost::property_tree::ptree request::parseJsonBody() const
{
    boost::property_tree::ptree tree;
    std::istringstream in(body);
    Vexil::readJson(in, tree);
    return tree;
}

}  // namespace http::server
