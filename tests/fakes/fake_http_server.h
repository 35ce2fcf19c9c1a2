#pragma once
// The tests' loopback HTTP server is the one the local development services run on
// (tools/dev_services/lib), under the names the tests have always used.
#include "local_http_server.h"

namespace quenlo::test {

using FakeHttpServer = devsvc::LocalHttpServer;
using FakeHttpReply = devsvc::HttpReply;
using RecordedRequest = devsvc::HttpRequest;

} // namespace quenlo::test
