#pragma once
// A desktop file socket and the phone's end of it, with the offer, nonce and permit they share.
#include "fakes/file_fakes.h"
#include "file_peer.h"
#include "file_test_support.h"
#include "files/file_socket_wire.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <QDateTime>

namespace quenlo::files::test {

using quenlo::test::FakeClock;
using quenlo::test::FileTlsOptions;
using quenlo::test::makeFileTlsPair;
using quenlo::test::pumpFor;
using quenlo::test::pumpUntil;

// The desktop's end of a file socket: a permit for the phone's certificate and the socket pair.
struct WireSetup {
    FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
    SwitchableBinding bound{quenlo::test::sharedClientIdentity().fingerprint};
    LocalFileOffer offer = makeOffer(*bound.binding, 10);
    std::string nonce = randomId();
    bool approved = true;
    std::shared_ptr<FileSocketPermit> permit = std::make_shared<FileSocketPermit>(
        offer, bound.binding, nonce, [this] { return approved; }, clock);

    // A new offer of `size` bytes and its permit.
    void reissue(std::uint64_t size)
    {
        offer = makeOffer(*bound.binding, size);
        permit = std::make_shared<FileSocketPermit>(offer, bound.binding, nonce, [this] { return approved; }, clock);
    }

    Json hello(const std::string& role) const
    {
        return Json{{"kind", "file_hello"}, {"v", 1},          {"session", offer.session}, {"epoch", offer.epoch},
                    {"id", offer.id},       {"nonce", nonce}, {"role", role}};
    }
    Json ready() const
    {
        return Json{{"kind", "file_ready"}, {"v", 1}, {"session", offer.session}, {"epoch", offer.epoch},
                    {"id", offer.id},       {"nonce", nonce}};
    }

    // Opens the desktop's receive end with a phone that answers correctly.
    std::shared_ptr<FileSocketWire> openWire(std::unique_ptr<FilePeer>& phone, FileTlsOptions options = {},
                                             FileSocketRole role = FileSocketRole::receive)
    {
        auto pair = makeFileTlsPair(options);
        phone = std::make_unique<FilePeer>(std::move(pair.client));
        auto opened = spawn(FileSocketWire::open(pair.server.release(), permit, role));
        phone->writeControl(hello(role == FileSocketRole::receive ? "send" : "receive"));
        phone->writeControl(ready());
        EXPECT_TRUE(pumpUntil([&] { return opened->has_value(); }));
        return opened->value_or(nullptr);
    }
};


} // namespace quenlo::files::test
