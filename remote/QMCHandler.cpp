#include "remote/QMCHandler.h"

#include "common/Logging.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

VEXIL_FILE_LOGGER()

namespace Vexil {

struct QMCHandler::Impl {
    boost::asio::io_context context;
};

QMCHandler::QMCHandler(AgentService& service, AgentSettings& settings)
    : impl_(std::make_unique<Impl>()), service_(service), settings_(settings)
{
}

QMCHandler::~QMCHandler()
{
    if (isRunning()) stop();
}

void QMCHandler::start()
{
    // Made ready before the thread exists, so that a stop right after start is not undone by the thread.
    if (!isRunning()) impl_->context.restart();
    Thread::start();
}

void QMCHandler::stop()
{
    VLOG(Severity::info, "Remote") << "Shutdown request received";
    Thread::stop();
}

void QMCHandler::onStop() { impl_->context.stop(); }

void QMCHandler::operator()()
{
    auto work = boost::asio::make_work_guard(impl_->context);
    impl_->context.run();
}

}  // namespace Vexil
