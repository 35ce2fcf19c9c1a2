#pragma once
// The tests' fake document database is the local document service itself
// (tools/dev_services/lib) in its default form: memory only, update times from a counter.
#include "fakes/fake_account_service.h"
#include "local_document_service.h"

namespace quenlo::test {

using FakeDocumentService = devsvc::LocalDocumentService;

} // namespace quenlo::test
