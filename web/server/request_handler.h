#pragma once
// What a connection calls with each complete request; the web site implements it.

namespace http::server {

struct request;
class reply;

class request_handler {
public:
    virtual void handle_request(const request& req, reply& rep) = 0;
    // Per-request hook an implementation calls on itself from handle_request; the server never calls it.
    virtual void onRequest(const request& req, reply& rep) = 0;
    virtual ~request_handler() = default;
};

}  // namespace http::server
