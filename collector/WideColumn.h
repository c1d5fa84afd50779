#pragma once
// A result column fetched as UTF-16 text into a buffer of a fixed size. Only the connector's own sources include it.

#include "common/platform/WideText.h"

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <string>
#include <vector>

class WideColumn {
public:
    // bytes: the buffer's size in bytes, terminator included.
    explicit WideColumn(std::size_t bytes) : buffer_(bytes / sizeof(SQLWCHAR)) {}
    // Bound by address: the column stays where it is while the statement can fetch into it.
    WideColumn(const WideColumn&) = delete;
    WideColumn& operator=(const WideColumn&) = delete;

    SQLRETURN Bind(SQLHSTMT statement, SQLUSMALLINT column)
    {
        return SQLBindCol(statement, column, SQL_C_WCHAR, buffer_.data(),
                          static_cast<SQLLEN>(buffer_.size() * sizeof(SQLWCHAR)), &indicator_);
    }

    // The fetched value; empty for NULL (the driver leaves the buffer as the previous row left it).
    std::u16string Text() const
    {
        if (indicator_ == SQL_NULL_DATA || buffer_.empty()) return {};
        std::size_t n = 0;
        while (n + 1 < buffer_.size() && buffer_[n] != 0) ++n;
        return std::u16string(reinterpret_cast<const char16_t*>(buffer_.data()), n);
    }
    std::string Narrow() const { return Vexil::toNarrow(Text()); }

    // The value did not fit: Text() holds only its start.
    bool Truncated() const
    {
        return indicator_ == SQL_NO_TOTAL ||
               (indicator_ > 0 && static_cast<std::size_t>(indicator_) + sizeof(SQLWCHAR) >
                                      buffer_.size() * sizeof(SQLWCHAR));
    }

private:
    std::vector<SQLWCHAR> buffer_;
    SQLLEN indicator_ = 0;
};
