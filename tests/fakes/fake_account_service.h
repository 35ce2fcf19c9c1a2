#pragma once
// The tests' fake account service is the local account service itself (tools/dev_services/lib)
// in its default form: memory only, cheap password records, requests recorded, faults on demand.
#include "fakes/fake_http_server.h"
#include "local_account_service.h"

namespace quenlo::test {

using FakeAccountService = devsvc::LocalAccountService;

} // namespace quenlo::test
