#pragma once
// Small ODBC pieces shared by the connector and the older agent library: the
// safe form of a connection-string value and the handles of one short-lived
// connection, freed in order.

#include <sql.h>

#include <string>

namespace Vexil {

// Connection-string values from the configuration or an objective are braced,
// so a ";" or "}" in them cannot add attributes.
inline std::string odbcBraced(const std::string &value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}')
      out += '}';
  }
  return out + "}";
}

struct OdbcHandles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false;

  OdbcHandles() = default;
  OdbcHandles(const OdbcHandles &) = delete;
  OdbcHandles &operator=(const OdbcHandles &) = delete;
  ~OdbcHandles() {
    if (stmt)
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (connected)
      SQLDisconnect(dbc);
    if (dbc)
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env)
      SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

} // namespace Vexil
