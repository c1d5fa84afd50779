#include "collector/StatementStop.h"

#include <sql.h>

void StatementStop::cancel(Clock::time_point deadline)
{
    std::lock_guard lock(mutex_);
    if (!deadline_) deadline_ = deadline;
    // Under the lock: a statement leaves underWay_ (and may then be freed) only once this is done.
    for (void* statement : underWay_) SQLCancel(statement);
}

std::optional<StatementStop::Clock::time_point> StatementStop::deadline() const
{
    std::lock_guard lock(mutex_);
    return deadline_;
}

StatementStop::UnderWay::UnderWay(StatementStop& stop, void* statement) : stop_(stop), statement_(statement)
{
    std::lock_guard lock(stop_.mutex_);
    stop_.underWay_.insert(statement_);
    deadline_ = stop_.deadline_;
}

StatementStop::UnderWay::~UnderWay()
{
    std::lock_guard lock(stop_.mutex_);
    stop_.underWay_.erase(stop_.underWay_.find(statement_));
}
